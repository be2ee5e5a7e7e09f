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
#include "base/process_setup.h"
#include "base/io.h"
#include "base/signals.h"
#include "cli/exit.h"
#include "cli/explain.h"
#include "cli/root.h"

namespace zv::cli {
namespace {

class FailureRecorder final : public base::Writer {
 public:
  explicit FailureRecorder(base::Writer& w) : w_(w) {}
  base::Status write(std::string_view data) override {
    base::Status st = w_.write(data);
    if (!st.ok()) {
      std::lock_guard<std::mutex> l(mu_);
      if (!failure_) failure_ = st.error();
    }
    return st;
  }
  bool isTerminal() const override { return w_.isTerminal(); }
  int fd() const override { return w_.fd(); }
  // The first failed write's error, or null.
  base::Error failure() const {
    std::lock_guard<std::mutex> l(mu_);
    return failure_;
  }

 private:
  base::Writer& w_;
  mutable std::mutex mu_;
  base::Error failure_;  // guarded by mu_
};

}  // namespace

int Run(const std::vector<std::string>& args, const base::Streams& streams,
        const std::function<void(Command& root)>& extend, const Hooks& hooks) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  FailureRecorder out(*streams.out);
  Settings settings;
  settings.hooks = hooks;
  base::Error err;
  {
    base::SignalRouter router([cancel = cancel](int sig) { RouteSignal(sig, cancel); });
    auto root = NewRootCmd(currentBuildStamp(), {streams.in, &out, streams.err}, settings);
    if (extend) extend(*root);
    err = root->Execute(ctx, args).error();
    router.stop();
  }
  if (!err) err = out.failure();
  if (err) (void)base::print(*streams.err, "zv: {}\n", Explain(err, settings.endpoint).message());
  int code = ExitCode(ctx, err);
  cancel();
  return code;
}

int Main(int argc, char** argv) {
  base::PrepareProcess();
  (void)base::BlockTerminationSignals();
  base::FdReader in(base::kStdinFd);
  base::FdWriter out(base::kStdoutFd), errOut(base::kStderrFd);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Run(args, {&in, &out, &errOut});
}

}  // namespace zv::cli
