// zv-watch-entry: zv's own entry (Run: the root context, the signal routing,
// the final error and the exit status) with two hidden commands added, so that
// the rollout watch runs in a real process under real signals before `zv
// deploy` uploads by itself:
//
//   __upload [--force] <app> <deployment> [service...]
//       uploads ./compose.yaml with ./<service> packed as each named service's
//       build context; prints "<id> <sequence> <url>".
//   __deploy [watch options] [--force] <app> <deployment> [service...]
//       the upload, then the watch of the revision it created, as `zv deploy` will.
//   __watch [--no-build-logs] [--browser] [--on-interrupt detach|terminate|none] <app> <id> <sequence> [url]
//       follows that revision as the deploy will (none: without interception).
//
// Hooks from the environment: ZV_TEST_SLEEP_LOG records each backoff the watch
// asks for (in milliseconds, one a line) and waits a hundredth of it;
// ZV_TEST_BROWSER_LOG records the URLs the browser would open (none is opened).
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/io.h"
#include "base/signals.h"
#include "base/text.h"
#include "bundle/pack.h"
#include "cli/deploy.h"
#include "cli/main.h"
#include "cli/root.h"
#include "cli/session.h"
#include "deploy/watch.h"
#include "upload/upload.h"

namespace {

using zv::cli::Command;
using zv::cli::Settings;

// The settings as the root's pre-run step left them (the options write into
// the entry's own Settings, which this command reaches through them).
Settings settled(const Command& cmd, const zv::cli::Hooks& hooks) {
  Settings s;
  auto text = [&cmd](const char* name) { return *std::get<std::string*>(cmd.LookupFlag(name)->target); };
  s.endpoint = text("endpoint");
  s.token = text("token");
  s.org = text("org");
  s.hooks = hooks;
  return s;
}

void appendLine(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

// <app> <deployment> [service...]
base::Status appAndDeployment(const Command&, const std::vector<std::string>& args) {
  if (args.size() >= 2) return {};
  return base::errorf("requires at least 2 arg(s), only received {}", args.size());
}

// Uploads ./compose.yaml with ./<service> packed for each of services.
base::Result<zv::upload::Deployment> uploadBundle(const Command& cmd, const zv::cli::Session& session,
                                                  const Settings& s, const std::string& app,
                                                  const std::string& deployment,
                                                  const std::vector<std::string>& services, bool force) {
  std::ifstream in("compose.yaml");
  zv::bundle::Bundle b;
  b.ComposeYAML.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  for (const std::string& svc : services) {
    ZV_ASSIGN_OR_RETURN(auto packed, zv::bundle::packContext(cmd.Context(), "./" + svc));
    zv::bundle::Context c;
    c.Service = svc;
    c.ContextDir = svc;
    c.Dockerfile = "Dockerfile";
    c.SHA256 = packed.digest;
    c.TarGz = std::move(packed.archive);
    b.Contexts.push_back(std::move(c));
  }
  return zv::upload::Bundle(cmd.Context(), session.Client(), app, deployment, s.org, b, {}, force, {});
}

struct WatchOptions {
  bool noBuildLogs = false;
  bool browser = false;
  bool force = false;
  std::string onInterrupt;
};

void watchFlags(Command& cmd, WatchOptions& o) {
  cmd.Flags().Bool(&o.noBuildLogs, "no-build-logs", "", false, "no build output");
  cmd.Flags().Bool(&o.browser, "browser", "", false, "open the failure page");
  cmd.Flags().String(&o.onInterrupt, "on-interrupt", "", "terminate", "detach, terminate or none");
}

base::Status follow(const Command& cmd, const Settings& s, const zv::cli::Session& session,
                    const WatchOptions& o, const std::string& app, const zv::upload::Deployment& dep) {
  const std::string answer = o.onInterrupt == "none" ? "" : o.onInterrupt;
  zv::deploy::DeployRun run = zv::cli::deployRun(cmd, s);
  run.settings.endpoint = session.Endpoint();
  run.client = session.Client();
  return zv::deploy::followDeployment(run, app, dep, !o.noBuildLogs, o.browser, answer);
}

// __upload [--force] <app> <deployment> [service...]: prints "<id> <sequence> <url>".
std::unique_ptr<Command> uploadCmd(const zv::cli::Hooks& hooks) {
  auto cmd = std::make_unique<Command>("__upload", "upload a test bundle");
  cmd->Hidden = true;
  cmd->Args = appAndDeployment;
  auto o = std::make_shared<WatchOptions>();
  cmd->Flags().Bool(&o->force, "force", "", false, "upload even when nothing changed");
  cmd->Run = [hooks, o](Command& self, const std::vector<std::string>& args) -> base::Status {
    Settings s = settled(self, hooks);
    ZV_ASSIGN_OR_RETURN(zv::cli::Session session, zv::cli::Session::Open(s));
    ZV_ASSIGN_OR_RETURN(
        auto dep, uploadBundle(self, session, s, args[0], args[1], {args.begin() + 2, args.end()}, o->force));
    return base::print(*self.IO().out, "{} {} {}\n", dep.ID, dep.Sequence, dep.URL);
  };
  return cmd;
}

// __deploy [flags] <app> <deployment> [service...]: the upload, then the watch.
std::unique_ptr<Command> deployCmd(const zv::cli::Hooks& hooks) {
  auto cmd = std::make_unique<Command>("__deploy", "upload a test bundle and follow it");
  cmd->Hidden = true;
  cmd->Args = appAndDeployment;
  auto o = std::make_shared<WatchOptions>();
  watchFlags(*cmd, *o);
  cmd->Flags().Bool(&o->force, "force", "", false, "upload even when nothing changed");
  cmd->Run = [hooks, o](Command& self, const std::vector<std::string>& args) -> base::Status {
    Settings s = settled(self, hooks);
    ZV_ASSIGN_OR_RETURN(zv::cli::Session session, zv::cli::Session::Open(s));
    ZV_ASSIGN_OR_RETURN(
        auto dep, uploadBundle(self, session, s, args[0], args[1], {args.begin() + 2, args.end()}, o->force));
    return follow(self, s, session, *o, args[0], dep);
  };
  return cmd;
}

// __watch [flags] <app> <id> <sequence> [url]
std::unique_ptr<Command> watchCmd(const zv::cli::Hooks& hooks) {
  auto cmd = std::make_unique<Command>("__watch", "follow a revision");
  cmd->Hidden = true;
  cmd->Args = zv::cli::RangeArgs(3, 4);
  auto o = std::make_shared<WatchOptions>();
  watchFlags(*cmd, *o);
  cmd->Run = [hooks, o](Command& self, const std::vector<std::string>& args) -> base::Status {
    Settings s = settled(self, hooks);
    ZV_ASSIGN_OR_RETURN(zv::cli::Session session, zv::cli::Session::Open(s));
    zv::upload::Deployment dep;
    dep.ID = args[1];
    dep.Sequence = std::stoll(args[2]);
    if (args.size() > 3) dep.URL = args[3];
    return follow(self, s, session, *o, args[0], dep);
  };
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  (void)base::BlockTerminationSignals();
  zv::cli::Hooks hooks = zv::cli::DefaultHooks();
  if (std::string log = base::Getenv("ZV_TEST_SLEEP_LOG"); !log.empty()) {
    hooks.sleep = [log](const base::Context& ctx, std::chrono::nanoseconds d) {
      appendLine(log, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
      return base::sleep(ctx, d / 100);
    };
  }
  const std::string browserLog = base::Getenv("ZV_TEST_BROWSER_LOG");
  hooks.openBrowser = [browserLog](const std::string& url) -> base::Error {
    if (!browserLog.empty()) appendLine(browserLog, url);
    return {};
  };
  base::FdReader in(STDIN_FILENO);
  base::FdWriter out(STDOUT_FILENO), errOut(STDERR_FILENO);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zv::cli::Run(
      args, {&in, &out, &errOut},
      [&hooks](Command& root) {
        root.AddCommand(uploadCmd(hooks));
        root.AddCommand(deployCmd(hooks));
        root.AddCommand(watchCmd(hooks));
      },
      hooks);
}
