#include "cli/service.h"

#include <utility>

#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/resolve.h"
#include "cli/root.h"
#include "cli/session.h"
#include "refusal/refusal.h"
#include "ui/link.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

using zvclient::client::APIError;
using zvclient::client::Service;

constexpr const char* kDeprecatedNote = "deprecated \u2014 past end of life, plan your migration";
constexpr const char* kNoApplication =
    "no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory";
constexpr const char* kAppUsage = "application slug (default: `app:` in .zv.yml, else the directory name)";

constexpr const char* kServiceLong =
    "Managed databases and buckets belong to an organization and are bound to\n"
    "applications, not owned by one: one database can back a web application and its\n"
    "worker, and an application can be rebuilt without any risk to the data.\n"
    "\n"
    "Binding records a permission; the application receives the connection variables\n"
    "on its next deploy. Unbinding takes them away again without touching the data.\n"
    "Destroying is the one verb that touches data, and a destroyed service can be\n"
    "restored until its grace period ends.";

constexpr const char* kCreateLong =
    "Creates a managed database or bucket.\n"
    "\n"
    "The engine reads as kind:version exactly as the catalogue names it (for example\n"
    "postgres:17 or mysql:8.0); leaving it out gives this release's default choice,\n"
    "and `zv service engines` lists them all. --org names the organization when more\n"
    "than one could hold the service. Creating is credit-gated. An engine past its\n"
    "end of life is created and flagged, not refused: watch for the `!`.";

constexpr const char* kListLong =
    "Lists every managed service in your organizations with what each is bound to;\n"
    "--org narrows the list to one organization.\n"
    "\n"
    "With --retired it lists the destroyed services that `zv service restore` can\n"
    "still bring back, with the days left before the platform drops their data.";

constexpr const char* kShowLong =
    "Shows one managed service: its engine, its state and the applications bound to\n"
    "it. A name that two of your organizations use needs --org.";

constexpr const char* kBindLong =
    "Lets an application use a managed service. Nothing moves at the engine: the\n"
    "permission and the names of the injected variables are recorded, and the\n"
    "application receives them on its next deploy. Both ends must be in the same\n"
    "organization.\n"
    "\n"
    "The application comes from --app, then `app:` in .zv.yml, then the directory\n"
    "name: the same ladder as `zv start` and `zv stop`.";

constexpr const char* kUnbindLong =
    "Withdraws an application's use of a managed service. No data is touched: the\n"
    "database, its contents and its credential stay the organization's. The\n"
    "permission and its variables go from the application's next deploy onwards.";

constexpr const char* kDestroyLong =
    "Retires a managed database or bucket. Its role is locked and the service\n"
    "disappears at once; the data is dropped after the platform's grace period.\n"
    "\n"
    "A service that applications are still bound to is refused unless --force is given.";

constexpr const char* kRestoreLong =
    "Brings back a service retired by `zv service destroy` until its grace period\n"
    "ends (`zv service list --retired` shows the days left), with its data and\n"
    "bindings as they were. A bound application gets it back at once; one that\n"
    "deployed while it was retired gets it on its next deploy.\n"
    "\n"
    "The platform refuses when a live service already has the name, or when the\n"
    "service was still being created when it was retired.";

constexpr const char* kEnginesLong =
    "Lists the engine catalogue that `zv service create` accepts and where each entry\n"
    "sits in its life; entries past their upstream end of life are marked.";

// Platform text shown in a line: its control characters are shown, not obeyed.
using refusal::shown;
using refusal::shownList;

// explainServiceFailure's rows, first match wins.
constexpr refusal::Row kServiceRefusals[] = {
    refusal::kOutOfCredit,
    {.status = 404,
     .error = refusal::ErrorMember::Missing,
     .sentence = "{endpoint} cannot {action} \u2014 `zv service` needs a newer platform"},
    {.extras = refusal::kOrganizations,
     .sentence = "{message}\nPass --org with one of: {organizations as sent}"},
    {.status = 400, .statusTo = 599, .error = refusal::ErrorMember::Carried, .sentence = "{message}"},
};

// Two digits at s[i..i+n) as a number; -1 when they are not all digits.
int digits(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// The shared start of every subcommand: token and client.
struct serviceRun {
  Session session;
  const base::Streams& streams;
  base::Error explain(const base::Error& err, const std::string& action) const {
    return explainServiceFailure(err, action, session.Endpoint(), *streams.err);
  }
};

base::Result<std::string> serviceApp(const Command& cmd, const Settings& settings,
                                     const std::string& appFlag) {
  auto [app, source] = resolveApp(cmd, settings, appFlag);
  if (app.empty()) return base::newError(kNoApplication);
  return app;
}

// Under --json: {member: [each record]}.
template <class Records>
base::Status listDocument(const Command& cmd, const Settings& settings, const char* member,
                          const Records& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(toJson(r));
  return writeDocument(cmd, settings, {{member, list}});
}

// Writes rows (each ending in "\n") aligned, flushed once.
base::Status writeTable(base::Writer& out, const std::vector<std::string>& rows) {
  base::TabWriter tw(out);
  for (const auto& r : rows) tw.write(r);
  return tw.flush();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // "2006-01-02T15:04:05" is 19 bytes; a zone follows, a fraction may come first.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const int yr = digits(s, 0, 4), mo = digits(s, 5, 2), dd = digits(s, 8, 2);
  const int hh = digits(s, 11, 2), mi = digits(s, 14, 2), ss = digits(s, 17, 2);
  if (yr < 0 || mo < 1 || mo > 12 || dd < 1 || hh < 0 || hh > 23 || mi < 0 || mi > 59 || ss < 0 || ss > 59)
    return std::nullopt;
  const year_month_day date{year{yr}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(dd)}};
  if (!date.ok()) return std::nullopt;
  size_t i = 19;
  nanoseconds frac{0};
  if (s[i] == '.' || s[i] == ',') {
    size_t j = i + 1;
    int64_t scale = 100000000;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      frac += nanoseconds((s[j] - '0') * scale);
      scale /= 10;
      ++j;
    }
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  seconds offset{0};
  if (i + 1 == s.size() && s[i] == 'Z') {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  sys_time<nanoseconds> t = sys_days(date) + hours(hh) + minutes(mi) + seconds(ss) + frac - offset;
  return time_point_cast<system_clock::duration>(t);
}

std::string daysLeft(const std::optional<std::string>& until, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (!until) return "grace period unknown";
  auto t = parseRFC3339(*until);
  if (!t) return "grace period unknown";
  const auto remaining = duration_cast<nanoseconds>(*t - now);
  if (remaining <= nanoseconds::zero()) return "grace period over";
  const int64_t days = remaining / hours(24);
  if (days == 0) return "under a day left";
  if (days == 1) return "1 day left";
  return fmt::format("{} days left", days);
}

base::Error explainServiceFailure(const base::Error& err, const std::string& action,
                                  const std::string& endpoint, const base::Writer& errOut) {
  return refusal::Rewrite(err, kServiceRefusals,
                          {.endpoint = endpoint,
                           .more = {{"action", action}},
                           .link = [&errOut](std::string_view url) { return ui::Link(errOut, url); }});
}

base::Error withForceHint(const base::Error& explained, const base::Error& opErr) {
  const APIError* api = base::as<APIError>(opErr);
  if (api == nullptr || api->Status != 409) return explained;
  return base::wrapf(explained, "{}\nPass --force to retire it anyway", explained.message());
}

std::string applicationsCell(const std::vector<std::string>& apps) {
  return apps.empty() ? "unbound" : shownList(apps);
}

std::string serviceRow(const Service& s) {
  return fmt::format("{}/{}\t{}\t{}\t{}\n", shown(s.Organization), shown(s.Slug), shown(s.Engine),
                     shown(s.State), applicationsCell(s.Applications));
}

std::string padRight(std::string_view s, size_t width) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++runes) {
    uint32_t r;
    size_t n = base::decodeRune(s, i, r);
    i += n == 0 ? 1 : n;
  }
  std::string out(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

namespace {

using Args = std::vector<std::string>;

// A subcommand whose action opens the session first, then runs body.
std::unique_ptr<Command> serviceCmd(
    const char* use, const char* shortText, const char* longText, ArgsRule args, Settings& settings,
    const base::Streams& streams,
    std::function<base::Status(Command& self, const serviceRun& run, const Args& args)> body) {
  auto cmd = std::make_unique<Command>(use, shortText, longText);
  cmd->Args = std::move(args);
  cmd->Run = [&settings, streams, body = std::move(body)](Command& self, const Args& a) -> base::Status {
    ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));
    serviceRun run{std::move(session), streams};
    return body(self, run, a);
  };
  return cmd;
}

std::unique_ptr<Command> createCmd(Settings& settings, const base::Streams& streams) {
  return serviceCmd("create [engine] <name>", "Create a database or bucket", kCreateLong, RangeArgs(1, 2),
                    settings, streams,
                    [&settings](Command& self, const serviceRun& run, const Args& args) -> base::Status {
                      const std::string engine = args.size() == 2 ? args[0] : "";
                      const std::string& name = args.back();
                      auto s = run.session.Client().CreateService(self.Context(), name, engine, settings.org);
                      if (!s.ok()) return run.explain(s.error(), "create a managed service");
                      std::string text;
                      if (!s->Warning.empty())
                        text += fmt::format("  ! {} {}\n", padRight(shown(s->Engine), 20), kDeprecatedNote);
                      text += fmt::format("  \u2713 {} {}/{} \u00b7 {}\n", padRight("created", 20),
                                          shown(s->Organization), shown(s->Slug), shown(s->Engine));
                      return run.streams.out->write(text);
                    });
}

std::unique_ptr<Command> listCmd(Settings& settings, const base::Streams& streams) {
  auto retired = std::make_shared<bool>(false);
  auto cmd = serviceCmd(
      "list", "List your databases and buckets", kListLong, NoArgs(), settings, streams,
      [&settings, retired](Command& self, const serviceRun& run, const Args&) -> base::Status {
        const auto& client = run.session.Client();
        const std::string endpoint = endpointText(run.session.Endpoint());
        std::vector<std::string> rows;
        if (!*retired) {
          auto list = client.Services(self.Context(), settings.org);
          if (!list.ok()) return run.explain(list.error(), "list managed services");
          if (jsonMode(settings)) return listDocument(self, settings, "services", *list);
          if (list->empty()) return base::print(*run.streams.out, "No managed services on {}\n", endpoint);
          for (const Service& s : *list) rows.push_back(serviceRow(s));
          return writeTable(*run.streams.out, rows);
        }
        auto list = client.RetiredServices(self.Context(), settings.org);
        if (!list.ok()) {
          if (base::is(list.error(), zvclient::client::ErrRetiredServicesUnsupported))
            return base::errorf(
                "{} cannot list retired services \u2014 `zv service list --retired` needs a newer platform",
                endpoint);
          return run.explain(list.error(), "list retired managed services");
        }
        if (jsonMode(settings)) return listDocument(self, settings, "services", *list);
        if (list->empty())
          return base::print(*run.streams.out, "No retired managed services on {}\n", endpoint);
        const auto now = std::chrono::system_clock::now();
        for (const Service& s : *list)
          rows.push_back(fmt::format("{}/{}\t{}\t{}\t{}\n", shown(s.Organization), shown(s.Slug),
                                     shown(s.Engine), daysLeft(s.RestorableUntil, now),
                                     applicationsCell(s.Applications)));
        return writeTable(*run.streams.out, rows);
      });
  cmd->Aliases = {"ls"};
  cmd->Flags().Bool(retired.get(), "retired", "", false,
                    "list destroyed services that can still be restored");
  addJsonFlag(*cmd, settings);
  return cmd;
}

std::unique_ptr<Command> showCmd(Settings& settings, const base::Streams& streams) {
  auto cmd =
      serviceCmd("show <name>", "Show one database or bucket", kShowLong, ExactArgs(1), settings, streams,
                 [&settings](Command& self, const serviceRun& run, const Args& args) -> base::Status {
                   auto s = run.session.Client().Service(self.Context(), args[0], settings.org);
                   if (!s.ok()) return run.explain(s.error(), "show a managed service");
                   if (jsonMode(settings)) return writeDocument(self, settings, {{"service", toJson(*s)}});
                   ZV_TRY(writeTable(*run.streams.out, {serviceRow(*s)}));
                   if (s->FailureReason.empty()) return {};
                   return base::print(*run.streams.out, "Why it failed: {}\n", shown(s->FailureReason));
                 });
  addJsonFlag(*cmd, settings);
  return cmd;
}

std::unique_ptr<Command> bindCmd(Settings& settings, const base::Streams& streams, bool bind) {
  auto app = std::make_shared<std::string>();
  auto cmd = serviceCmd(
      bind ? "bind <name>" : "unbind <name>",
      bind ? "Let an application use a service" : "Withdraw an application's use of a service",
      bind ? kBindLong : kUnbindLong, ExactArgs(1), settings, streams,
      [&settings, app, bind](Command& self, const serviceRun& run, const Args& args) -> base::Status {
        ZV_ASSIGN_OR_RETURN(std::string slug, serviceApp(self, settings, *app));
        const auto& client = run.session.Client();
        if (bind) {
          auto b = client.BindService(self.Context(), args[0], slug, settings.org);
          if (!b.ok()) return run.explain(b.error(), "bind a managed service");
          return base::print(*run.streams.out, "  \u2713 {} pinned for the next deployment of {}\n",
                             shownList(b->InjectedKeys), shown(b->Application));
        }
        auto u = client.UnbindService(self.Context(), args[0], slug, settings.org);
        if (!u.ok()) return run.explain(u.error(), "unbind a managed service");
        return base::print(*run.streams.out, "  \u2713 {} unbound from {} \u2014 its data is untouched\n",
                           shown(u->Service), shown(u->Application));
      });
  cmd->Flags().String(app.get(), "app", "", "", kAppUsage);
  return cmd;
}

std::unique_ptr<Command> destroyCmd(Settings& settings, const base::Streams& streams) {
  auto force = std::make_shared<bool>(false);
  auto cmd = serviceCmd(
      "destroy <name>", "Retire a database or bucket", kDestroyLong, ExactArgs(1), settings, streams,
      [&settings, force](Command& self, const serviceRun& run, const Args& args) -> base::Status {
        auto d = run.session.Client().DestroyService(self.Context(), args[0], settings.org, *force);
        if (!d.ok()) return withForceHint(run.explain(d.error(), "destroy a managed service"), d.error());
        std::string text = fmt::format("  \u2713 {} {}\n", padRight("retired", 20), shown(d->Service));
        if (!d->Applications.empty())
          text += fmt::format("  ! {} {} \u2014 they lose it on their next deploy\n", padRight("cut off", 20),
                              shownList(d->Applications));
        return run.streams.out->write(text);
      });
  cmd->Flags().Bool(force.get(), "force", "", false,
                    "retire it even though applications are still bound to it");
  return cmd;
}

std::unique_ptr<Command> restoreCmd(Settings& settings, const base::Streams& streams) {
  return serviceCmd(
      "restore <name>", "Bring back a retired database or bucket", kRestoreLong, ExactArgs(1), settings,
      streams, [&settings](Command& self, const serviceRun& run, const Args& args) -> base::Status {
        auto r = run.session.Client().RestoreService(self.Context(), args[0], settings.org);
        if (!r.ok()) return run.explain(r.error(), "restore a managed service");
        std::string text = fmt::format("  \u2713 {} {}\n", padRight("restored", 20), shown(r->Slug));
        if (!r->Applications.empty())
          text += fmt::format(
              "  \u2713 {} {} \u2014 each gets it back now, or on its next deploy if it deployed while it "
              "was "
              "retired\n",
              padRight("bound", 20), shownList(r->Applications));
        return run.streams.out->write(text);
      });
}

std::unique_ptr<Command> enginesCmd(Settings& settings, const base::Streams& streams) {
  auto cmd =
      serviceCmd("engines", "List the engines this platform offers", kEnginesLong, NoArgs(), settings,
                 streams, [&settings](Command& self, const serviceRun& run, const Args&) -> base::Status {
                   auto list = run.session.Client().ServiceEngines(self.Context());
                   if (!list.ok()) return run.explain(list.error(), "list the engine catalogue");
                   if (jsonMode(settings)) return listDocument(self, settings, "engines", *list);
                   std::vector<std::string> rows;
                   for (const auto& e : *list) {
                     const char* note = e.Deprecated ? kDeprecatedNote : e.Default ? "default" : "";
                     rows.push_back(fmt::format("{}\t{}\n", shown(e.Name), note));
                   }
                   return writeTable(*run.streams.out, rows);
                 });
  addJsonFlag(*cmd, settings);
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newServiceCmd(Settings& settings, const base::Streams& streams) {
  auto group = std::make_unique<Command>("service", "Manage databases and buckets", kServiceLong);
  group->Args = NoArgs();
  group->AddCommand(createCmd(settings, streams));
  group->AddCommand(listCmd(settings, streams));
  group->AddCommand(showCmd(settings, streams));
  group->AddCommand(bindCmd(settings, streams, true));
  group->AddCommand(bindCmd(settings, streams, false));
  group->AddCommand(destroyCmd(settings, streams));
  group->AddCommand(restoreCmd(settings, streams));
  group->AddCommand(enginesCmd(settings, streams));
  return group;
}

}  // namespace zv::cli
