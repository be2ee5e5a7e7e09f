#include "cli/logs.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

#include "base/http_errors.h"
#include "base/text.h"
#include "cli/format.h"
#include "cli/resolve.h"
#include "cli/root.h"
#include "cli/session.h"
#include "refusal/refusal.h"

namespace zv::cli {
namespace {

constexpr const char* kLogsLong =
    "Streams one service's standard output and standard error from the platform as\n"
    "they happen: first the last --tail lines, then every new line until the service\n"
    "stops or you press Ctrl-C. The service is named as in the Compose file.\n"
    "\n"
    "The application comes from --app, then app: in .zv.yml, then the directory name,\n"
    "the same order as zv deploy, so both always mean the same application.\n"
    "\n"
    "Log lines go to standard output and everything else to standard error, so\n"
    "`zv logs web > out` collects only the log.";

constexpr const char* kNoApplication =
    "no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory";

constexpr const char* kClosed = "The connection to the platform closed.";

// Names come from the command line or a project file, the closing sentence
// from the platform: shown, never obeyed.
using refusal::shown;

// explainLogFailure's rows, first match wins.
constexpr refusal::Row kLogRefusals[] = {
    {.status = 404,
     .error = refusal::ErrorMember::Missing,
     .sentence = "{endpoint} cannot stream logs \u2014 `zv logs` needs a newer platform"},
    {.status = 409, .extras = refusal::kOrganizations, .sentence = refusal::kChooseOrganization},
    {.status = 409, .sentence = "{message}"},
    {.status = 503, .extras = refusal::kRetryAfter, .sentence = "{message} Try again in {retry}"},
    {.status = 503, .sentence = "{message}"},
};

// FollowLogs takes an int; a count past its range means the same as its end.
int tailCount(int64_t tail) { return static_cast<int>(std::clamp<int64_t>(tail, INT_MIN, INT_MAX)); }

struct LogsOptions {
  std::string app;
  int64_t tail = 200;
};

base::Status runLogs(Command& cmd, const Settings& settings, const LogsOptions& o, const std::string& service,
                     base::Writer& out, base::Writer& errOut) {
  auto [app, source] = resolveApp(cmd, settings, o.app);
  if (app.empty()) return base::newError(kNoApplication);
  ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));
  // The header and the closing line are notes beside the log: a failure to
  // write them does not stop it.
  (void)errOut.write(logsHeader(app, service, settings.endpoint, source));

  // A log reader that went away (a closed pipe) ends the stream too.
  auto [ctx, cancel] = base::Context::WithCancel(cmd.Context());
  base::Status written;
  // On a terminal a service's escape sequences would retitle, clear or
  // answer for it; anywhere else the log is kept byte for byte.
  const bool terminal = out.isTerminal();
  auto onLine = [&](const std::string& line) {
    if (!written.ok()) return;
    written = out.write((terminal ? base::EscapeControls(line, true) : line) + "\n");
    if (!written.ok()) cancel(written.error());
  };
  auto end = session.Client().FollowLogs(ctx, app, service, onLine, settings.org, tailCount(o.tail));
  cancel();
  if (!written.ok()) return written;
  if (!end.ok()) return logStreamFailure(end.error(), session.Endpoint());
  (void)base::print(errOut, "{}\n", end->empty() ? std::string(kClosed) : shown(*end));
  return {};
}

}  // namespace

base::Error logStreamFailure(const base::Error& err, const std::string& endpoint) {
  if (base::as<zvclient::client::APIError>(err) != nullptr || base::as<base::http::TransportError>(err) != nullptr)
    return explainLogFailure(err, endpoint);
  return base::wrapf(err, "the log stream from {} broke off: {}", endpointText(endpoint), err.message());
}

std::string logsHeader(const std::string& app, const std::string& service, const std::string& endpoint,
                       const std::string& source) {
  return fmt::format("Following {}/{} on {}{}\n", shown(app), shown(service), endpointText(endpoint),
                     annotate(source));
}

base::Error explainLogFailure(const base::Error& err, const std::string& endpoint) {
  return refusal::Rewrite(err, kLogRefusals, {.endpoint = endpoint});
}

std::unique_ptr<Command> newLogsCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>("logs <service>", "Follow a running service's output", kLogsLong);
  cmd->Args = ExactArgs(1);
  // The option values live as long as the action that reads them.
  auto opts = std::make_shared<LogsOptions>();
  FlagSet& f = cmd->Flags();
  f.String(&opts->app, "app", "", "",
           "application slug (default: `app:` in .zv.yml, else the directory name)");
  f.Int(&opts->tail, "tail", "", 200, "lines of history to replay before following; 0 starts from now");
  cmd->Run = [&settings, streams, opts](Command& self, const std::vector<std::string>& args) -> base::Status {
    return runLogs(self, settings, *opts, args.front(), *streams.out, *streams.err);
  };
  return cmd;
}

}  // namespace zv::cli
