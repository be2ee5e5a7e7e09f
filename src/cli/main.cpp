// Order matters here: SIGINT and SIGTERM are blocked before the first thread
// starts so that every thread inherits the mask and only the router
// ever takes them; delivery stops (and the default effect returns) before the
// final error is printed, as the run is over by then.
#include "cli/main.h"

#include <unistd.h>

#include "base/context.h"
#include "base/signals.h"
#include "cli/exit.h"
#include "cli/explain.h"
#include "cli/root.h"

namespace zv::cli {

int Run(const std::vector<std::string>& args, const base::Streams& streams,
        const std::function<void(Command& root)>& extend) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Error err;
  {
    base::SignalRouter router([cancel = cancel](int sig) { RouteSignal(sig, cancel); });
    auto root = NewRootCmd(currentBuildStamp(), streams);
    if (extend) extend(*root);
    err = root->Execute(ctx, args).error();
    router.stop();
  }
  if (err) (void)base::print(*streams.err, "zv: {}\n", Explain(err).message());
  int code = ExitCode(ctx, err);
  cancel();
  return code;
}

int Main(int argc, char** argv) {
  (void)base::BlockTerminationSignals();
  base::FdReader in(STDIN_FILENO);
  base::FdWriter out(STDOUT_FILENO), errOut(STDERR_FILENO);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return Run(args, {&in, &out, &errOut});
}

}  // namespace zv::cli
