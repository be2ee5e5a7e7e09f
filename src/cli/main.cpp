// Order matters here: SIGINT and SIGTERM are blocked before the first thread
// starts so that every thread inherits the mask and only the router
// ever takes them; delivery stops (and the default effect returns) before the
// final error is printed, as the run is over by then.
//
// Standard output goes through a writer that remembers its first failure, so a
// command that printed into a full disk or a closed pipe fails with status 1
// without every print having to be checked on its way up (SIGPIPE is ignored,
// so a closed pipe is a failed write, not the end of the process).
#include "cli/main.h"

#include <mutex>

#include "base/context.h"
#include "base/io.h"
#include "base/process_setup.h"
#include "base/signals.h"
#include "cli/exit.h"
#include "cli/explain.h"
#include "cli/json.h"
#include "cli/root.h"

#if defined(_WIN32)
#include "base/command_line_win32.h"
#endif

namespace zv::cli {
namespace {

class FailureRecorder final : public base::Writer {
 public:
  explicit FailureRecorder(base::Writer& w) : w_(w) {}
  base::Status write(std::string_view data) override {
    // Under --json the one document alone reaches standard output (see Document).
    if (muted_ && *muted_) return {};
    return through(data);
  }
  bool isTerminal() const override { return w_.isTerminal(); }
  int fd() const override { return w_.fd(); }
  // The first failed write's error, or null.
  base::Error failure() const {
    std::lock_guard<std::mutex> l(mu_);
    return failure_;
  }
  // Drops every write while *muted holds.
  void muteWhile(const bool* muted) { muted_ = muted; }
  base::Status through(std::string_view data) {
    base::Status st = w_.write(data);
    if (!st.ok()) {
      std::lock_guard<std::mutex> l(mu_);
      if (!failure_) failure_ = st.error();
    }
    return st;
  }

 private:
  base::Writer& w_;
  const bool* muted_ = nullptr;
  mutable std::mutex mu_;
  base::Error failure_;  // guarded by mu_
};

// The way past the muting, for the --json document.
class Document final : public base::Writer {
 public:
  explicit Document(FailureRecorder& out) : out_(out) {}
  base::Status write(std::string_view data) override { return out_.through(data); }
  bool isTerminal() const override { return out_.isTerminal(); }
  int fd() const override { return out_.fd(); }

 private:
  FailureRecorder& out_;
};

}  // namespace

int Run(const std::vector<std::string>& args, const base::Streams& streams,
        const std::function<void(Command& root)>& extend, const Hooks& hooks) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  FailureRecorder out(*streams.out);
  Settings settings;
  settings.hooks = hooks;
  Document document(out);
  base::Error err;
  {
    base::SignalRouter router([cancel = cancel](int sig) { RouteSignal(sig, cancel); });
    auto root = NewRootCmd(currentBuildStamp(), {streams.in, &out, streams.err}, settings);
    settings.json->out = &document;
    out.muteWhile(&settings.json->mute);
    if (extend) extend(*root);
    err = root->Execute(ctx, args).error();
    router.stop();
  }
  if (!err) err = out.failure();
  std::string message;
  if (err) {
    message = Explain(err, settings.endpoint).message();
    (void)base::print(*streams.err, "zv: {}\n", message);
  }
  int code = ExitCode(ctx, err);
  // A caller that reads only standard output learns why, unless the command's
  // own document is already out (a later failure is on standard error and in the status).
  if (err && !settings.json->written && (settings.json->on || askedForJson(args)))
    (void)out.through(errorDocument(message, code));
  cancel();
  return code;
}

int Main(int argc, char** argv) {
  base::PrepareProcess();
  (void)base::BlockTerminationSignals();
  base::FdReader in(base::kStdinFd);
  base::FdWriter out(base::kStdoutFd), errOut(base::kStderrFd);
#if defined(_WIN32)
  // main's argv is in the ANSI code page; the program works in UTF-8.
  (void)argc;
  (void)argv;
  std::vector<std::string> args = base::ProcessArgs();
  if (!args.empty()) args.erase(args.begin());
#else
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
  return Run(args, {&in, &out, &errOut});
}

}  // namespace zv::cli
