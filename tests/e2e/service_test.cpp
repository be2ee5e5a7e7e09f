// `zv service` against the dev platform: the seeded services and accounts set
// up through a state file, every subcommand, its tables and its refusals.
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

using zve2e::expectSeededTokenAndJSON;
using zve2e::Platform;
using zve2e::runZv;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

const std::string kSeededList =
    "ada/pg-main     postgres:17  ready   web\n"
    "ada/cache       redis:7      ready   unbound\n"
    "acme/assets     s3           ready   api\n"
    "acme/queue      mysql:8      failed  unbound\n"
    "acme/legacy-db  postgres:15  ready   unbound\n";

const std::string kSeededEngines =
    "postgres:17  default\n"
    "postgres:15  deprecated \u2014 past end of life, plan your migration\n"
    "mysql:8      \n"
    "redis:7      default\n"
    "s3           default\n";

// RFC 3339 text of now + offset, in whole seconds.
std::string timeFromNow(std::chrono::seconds offset) {
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// A service of a state file; until and retired are JSON values ("null" for none).
std::string service(const std::string& slug, const std::string& org, const std::string& engine,
                    const std::string& state, const std::string& apps = "",
                    const std::string& retired = "null", const std::string& until = "null") {
  return fmt::format(R"({{"slug":"{}","organization":"{}","engine":"{}","state":"{}","applications":[{}],)"
                     R"("retiredAt":{},"restorableUntil":{}}})",
                     slug, org, engine, state, apps, retired, until);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// An account of two organizations with credit, web and worker in ada, and the given services and engines.
std::string stateJSON(const std::vector<std::string>& services, const std::string& engines = "") {
  std::string list;
  for (size_t i = 0; i < services.size(); ++i) list += (i ? "," : "") + services[i];
  return R"({"identity":{"username":"ada"},"organizations":[)"
         R"({"slug":"ada","name":"Ada","role":"owner","balanceCents":1000},)"
         R"({"slug":"acme","name":"Acme","role":"member","balanceCents":1000}],)"
         R"("applications":[{"slug":"web","name":"Web","organization":"ada"},)"
         R"({"slug":"worker","name":"Worker","organization":"ada"}],"services":[)" +
         list + R"(],"engines":[)" + engines + R"(],"tokens":[]})";
}

TEST(ServiceList, SeededTableInThePlatformsOrder) {
  Platform p;
  ASSERT_FALSE(p.url().empty());
  for (const char* name : {"list", "ls"}) {
    auto r = runZv(p, {"service", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kSeededList) << name;
  }
  auto r = runZv(p, {"service", "list", "--org", "ada"});
  EXPECT_EQ(r.out,
            "ada/pg-main  postgres:17  ready  web\n"
            "ada/cache    redis:7      ready  unbound\n");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/services", "GET /cli/services", "GET /cli/services?org=ada"}));
  expectSeededTokenAndJSON(p);
}

TEST(ServiceList, OrganizationFromTheProjectFile) {
  Platform p;
  zvtest::TempDir home;
  home.write(".zv.yml", "org: acme\n");
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"service", "list"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSeededList.substr(kSeededList.find("acme/")));
  EXPECT_EQ(p.requestLines(), Lines{"GET /cli/services?org=acme"});
}

TEST(ServiceList, LongNamesAndSeveralApplicationsLineUp) {
  Platform p(stateJSON({
      service("a-database-with-a-rather-long-name", "ada", "postgres:17", "ready", R"("web","worker")"),
      service("db", "acme", "mysql:8.0", "provisioning"),
  }));
  auto r = runZv(p, {"service", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ada/a-database-with-a-rather-long-name  postgres:17  ready         web, worker\n"
            "acme/db                                 mysql:8.0    provisioning  unbound\n");
}

TEST(ServiceList, EmptyListsSaySoWithTheEndpoint) {
  Platform p(stateJSON({}));
  auto live = runZv(p, {"service", "list"});
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(live.out, "No managed services on " + p.url() + "\n");
  auto retired = runZv(p, {"service", "list", "--retired"});
  EXPECT_EQ(retired.status, 0) << retired.err;
  EXPECT_EQ(retired.out, "No retired managed services on " + p.url() + "\n");
  auto engines = runZv(p, {"service", "engines"});
  EXPECT_EQ(engines.status, 0) << engines.err;
  EXPECT_EQ(engines.out, "");
  EXPECT_EQ(p.requestLines(),
            (Lines{"GET /cli/services", "GET /cli/services?retired=true", "GET /cli/service-engines"}));
}

TEST(ServiceList, RetiredWithTheDaysLeftAtItsBoundaries) {
  const std::string retired = quoted(timeFromNow(-24h));
  Platform p(stateJSON({
      service("in-36h", "ada", "postgres:17", "retired", R"("web")", retired, quoted(timeFromNow(36h))),
      service("in-12h", "ada", "postgres:17", "retired", "", retired, quoted(timeFromNow(12h))),
      service("gone", "ada", "redis:7", "retired", "", retired, quoted(timeFromNow(-1h))),
      service("no-time", "acme", "s3", "retired", "", retired, "null"),
      service("bad-time", "acme", "s3", "retired", "", retired, R"("next tuesday")"),
      service("in-10.5d", "acme", "mysql:8.0", "retired", R"("api","worker")", retired,
              quoted(timeFromNow(252h))),
      service("live", "ada", "postgres:17", "ready"),
  }));
  auto r = runZv(p, {"service", "list", "--retired"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ada/in-36h     postgres:17  1 day left            web\n"
            "ada/in-12h     postgres:17  under a day left      unbound\n"
            "ada/gone       redis:7      grace period over     unbound\n"
            "acme/no-time   s3           grace period unknown  unbound\n"
            "acme/bad-time  s3           grace period unknown  unbound\n"
            "acme/in-10.5d  mysql:8.0    10 days left          api, worker\n");
  EXPECT_EQ(p.requestLines(), Lines{"GET /cli/services?retired=true"});
  auto narrowed = runZv(p, {"service", "ls", "--retired", "--org", "acme"});
  EXPECT_EQ(narrowed.status, 0) << narrowed.err;
  EXPECT_EQ(narrowed.out.rfind("acme/no-time  ", 0), 0u) << narrowed.out;
  EXPECT_EQ(p.requestLines().back(), "GET /cli/services?retired=true&org=acme");
}

TEST(ServiceList, APlatformThatIgnoresRetiredNeedsToBeNewer) {
  Platform p("", {"noquery,route=/cli/services"});
  auto r = runZv(p, {"service", "list", "--retired"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zv: " + p.url() +
                " cannot list retired services \u2014 `zv service list --retired` needs a newer platform\n");
}

TEST(ServiceShow, OneRowAndWhyItFailed) {
  Platform p;
  auto failed = runZv(p, {"service", "show", "queue"});
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_EQ(failed.out,
            "acme/queue  mysql:8  failed  unbound\n"
            "Why it failed: provisioning timed out after 10 minutes\n");
  auto fine = runZv(p, {"service", "show", "pg-main", "--org", "ada"});
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.out, "ada/pg-main  postgres:17  ready  web\n");
  auto missing = runZv(p, {"service", "show", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "zv: service \"nope\" not found\n");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/services/queue", "GET /cli/services/pg-main?org=ada",
                                     "GET /cli/services/nope"}));
}

TEST(ServiceShow, ANameInTwoOrganizationsNeedsOrg) {
  Platform p(
      stateJSON({service("db", "ada", "postgres:17", "ready"), service("db", "acme", "redis:7", "ready")}));
  auto r = runZv(p, {"service", "show", "db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("zv: ", 0), 0u);
  EXPECT_NE(r.err.find("\nPass --org with one of: [ada acme]\n"), std::string::npos) << r.err;
  auto chosen = runZv(p, {"service", "show", "db", "--org", "acme"});
  EXPECT_EQ(chosen.out, "acme/db  redis:7  ready  unbound\n");
}

TEST(ServiceCreate, DefaultEngineNamedEngineAndTheEndOfLifeWarning) {
  Platform p;
  auto plain = runZv(p, {"service", "create", "pg1", "--org", "ada"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "  \u2713 created              ada/pg1 \u00b7 postgres:17\n");
  auto named = runZv(p, {"service", "create", "redis:7", "jobs", "--org", "ada"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "  \u2713 created              ada/jobs \u00b7 redis:7\n");
  auto old = runZv(p, {"service", "create", "postgres:15", "legacy2", "--org", "ada"});
  EXPECT_EQ(old.status, 0) << old.err;
  EXPECT_EQ(old.err, "");
  EXPECT_EQ(old.out,
            "  ! postgres:15          deprecated \u2014 past end of life, plan your migration\n"
            "  \u2713 created              ada/legacy2 \u00b7 postgres:15\n");
  EXPECT_EQ(p.requestLines(), (Lines{"POST /cli/services", "POST /cli/services", "POST /cli/services"}));
  // The platform holds what was asked for: an empty engine took the default.
  Lines held;
  const nlohmann::json state = p.state();
  for (const auto& s : state["services"])
    if (s["organization"] == "ada")
      held.push_back(s["slug"].get<std::string>() + " " + s["engine"].get<std::string>());
  EXPECT_EQ(held, (Lines{"pg-main postgres:17", "cache redis:7", "old-db postgres:15", "pg1 postgres:17",
                         "jobs redis:7", "legacy2 postgres:15"}));
}

TEST(ServiceCreate, Refusals) {
  Platform p;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"create", "pg1"},
       "zv: name the organization to create the service in\nPass --org with one of: [ada acme]\n"},
      {{"create", "pg1", "--org", "acme"},
       "zv: organization \"acme\" has run out of credit\nBalance: $0.00. Top up at " + p.url() +
           "/billing/acme\n"},
      {{"create", "nosql:1", "x", "--org", "ada"}, "zv: engine \"nosql:1\" is not in the catalogue\n"},
      {{"create", "pg-main", "--org", "ada"},
       "zv: a service named \"pg-main\" already exists in organization \"ada\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "service");
    auto r = runZv(p, args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ServiceCreate, TheBillingLinkIsAHyperlinkOnATerminal) {
  Platform p;
  zvtest::TempDir home;
  auto pty = zvtest::PtyChild::Start(
      ZV_BINARY, zvOptions(p, home, {"service", "create", "x", "--org", "acme"}), 24, 200);
  auto r = pty->wait();
  EXPECT_EQ(r.status, 1);
  const std::string url = p.url() + "/billing/acme";
  EXPECT_NE(
      r.out.find("Top up at \033]8;;" + url + "\033\\\033[1m\033[36m\033[4m" + url + "\033[0m\033]8;;\033\\"),
      std::string::npos)
      << r.out;
}

TEST(ServiceBind, BindAndUnbindNameTheApplication) {
  Platform p;
  auto bound = runZv(p, {"service", "bind", "cache", "--app", "web"});
  EXPECT_EQ(bound.status, 0) << bound.err;
  EXPECT_EQ(bound.out, "  \u2713 CACHE_REDIS_URL pinned for the next deployment of web\n");
  auto keys = runZv(p, {"service", "bind", "pg-main", "--app", "blog", "--org", "ada"});
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(keys.out,
            "  \u2713 PG_MAIN_DATABASE_URL, PG_MAIN_HOST, PG_MAIN_PASSWORD, PG_MAIN_USER pinned for the next "
            "deployment of blog\n");
  auto unbound = runZv(p, {"service", "unbind", "cache", "--app", "web"});
  EXPECT_EQ(unbound.status, 0) << unbound.err;
  EXPECT_EQ(unbound.out, "  \u2713 cache unbound from web \u2014 its data is untouched\n");
  auto again = runZv(p, {"service", "unbind", "cache", "--app", "web"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "zv: service \"cache\" is not bound to \"web\"\n");
  EXPECT_EQ(p.requestLines(),
            (Lines{"POST /cli/services/cache/bindings", "POST /cli/services/pg-main/bindings?org=ada",
                   "DELETE /cli/services/cache/bindings/web", "DELETE /cli/services/cache/bindings/web"}));
}

TEST(ServiceBind, TheApplicationFromTheProjectFileThenTheDirectory) {
  Platform p;
  zvtest::TempDir home;
  home.write("shop/.zv.yml", "app: blog\n");
  auto fromFile = zvtest::RunProgram(
      ZV_BINARY, zvOptions(p, home, {"service", "bind", "cache"}).withCwd(home.join("shop")));
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out, "  \u2713 CACHE_REDIS_URL pinned for the next deployment of blog\n");
  home.mkdir("web");
  auto fromDir = zvtest::RunProgram(
      ZV_BINARY, zvOptions(p, home, {"service", "bind", "cache"}).withCwd(home.join("web")));
  EXPECT_EQ(fromDir.status, 0) << fromDir.err;
  EXPECT_EQ(fromDir.out, "  \u2713 CACHE_REDIS_URL pinned for the next deployment of web\n");
}

TEST(ServiceBind, NoApplicationFailsBeforeAnyRequest) {
  Platform p;
  for (const char* verb : {"bind", "unbind"}) {
    auto r = runZv(p, {"service", verb, "cache", "--app", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "zv: no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory\n");
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(ServiceDestroy, RefusedWhileBoundThenForcedThenRestored) {
  Platform p;
  auto refused = runZv(p, {"service", "destroy", "pg-main"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "zv: service \"pg-main\" is still bound to web; pass force to retire it anyway\n"
            "Pass --force to retire it anyway\n");
  auto forced = runZv(p, {"service", "destroy", "pg-main", "--force", "--org", "ada"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out,
            "  \u2713 retired              pg-main\n"
            "  ! cut off              web \u2014 they lose it on their next deploy\n");
  auto retired = runZv(p, {"service", "list", "--retired", "--org", "ada"});
  EXPECT_EQ(retired.out,
            "ada/pg-main  postgres:17  6 days left  web\n"
            "ada/old-db   postgres:15  4 days left  unbound\n");
  auto restored = runZv(p, {"service", "restore", "pg-main"});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(
      restored.out,
      "  \u2713 restored             pg-main\n"
      "  \u2713 bound                web \u2014 each gets it back now, or on its next deploy if it deployed "
      "while it was retired\n");
  EXPECT_EQ(p.requestLines(),
            (Lines{"DELETE /cli/services/pg-main", "DELETE /cli/services/pg-main?org=ada&force=true",
                   "GET /cli/services?retired=true&org=ada", "POST /cli/services/pg-main/restore"}));
}

TEST(ServiceDestroy, NothingIsAskedEvenWithAnOpenInput) {
  Platform p;
  zvtest::TempDir home;
  auto started = std::chrono::steady_clock::now();
  auto r =
      zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"service", "destroy", "pg-main"}).withOpenStdin());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\nPass --force to retire it anyway\n"), std::string::npos) << r.err;
}

TEST(ServiceList, OnATerminalTheSameTable) {
  Platform p;
  for (auto [args, want] :
       {std::pair<std::vector<std::string>, std::string>{{"service", "list"}, kSeededList},
        {{"service", "engines"}, kSeededEngines}}) {
    zvtest::TempDir home;
    auto pty = zvtest::PtyChild::Start(ZV_BINARY, zvOptions(p, home, args), 24, 100);
    auto r = pty->wait();
    EXPECT_EQ(r.status, 0);
    std::string lf;
    for (size_t i = 0; i < r.out.size(); ++i)
      if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n')) lf += r.out[i];
    EXPECT_EQ(lf, want);
  }
}

TEST(ServiceDestroy, AnUnboundServiceRetiresWithoutForce) {
  Platform p;
  auto r = runZv(p, {"service", "destroy", "cache"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  \u2713 retired              cache\n");
  EXPECT_EQ(p.requestLines(), Lines{"DELETE /cli/services/cache"});
  auto restored = runZv(p, {"service", "restore", "cache"});
  EXPECT_EQ(restored.out, "  \u2713 restored             cache\n");
}

TEST(ServiceRestore, Refusals) {
  Platform p(stateJSON({
      service("twin", "ada", "postgres:17", "retired", "", quoted(timeFromNow(-1h)),
              quoted(timeFromNow(24h))),
      service("twin", "ada", "postgres:17", "ready"),
      service("late", "ada", "postgres:17", "retired", "", quoted(timeFromNow(-240h)),
              quoted(timeFromNow(-1h))),
  }));
  struct Case {
    const char* name;
    std::string err;
  } cases[] = {
      {"twin", "zv: a live service named \"twin\" already exists\n"},
      {"late", "zv: the grace period of service \"late\" has ended\n"},
      {"nope", "zv: retired service \"nope\" not found\n"},
  };
  for (const auto& c : cases) {
    auto r = runZv(p, {"service", "restore", c.name});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ServiceEngines, SeededCatalogue) {
  Platform p;
  auto r = runZv(p, {"service", "engines"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSeededEngines);
  EXPECT_EQ(p.requestLines(), Lines{"GET /cli/service-engines"});
}

TEST(ServiceEngines, DeprecatedWinsOverDefault) {
  Platform p(stateJSON({}, R"({"name":"postgres:9.6","deprecated":true,"isDefault":true},)"
                           R"({"name":"a-very-long-engine-name:2030.1","isDefault":true},{"name":"x:1"})"));
  auto r = runZv(p, {"service", "engines"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "postgres:9.6                    deprecated \u2014 past end of life, plan your migration\n"
            "a-very-long-engine-name:2030.1  default\n"
            "x:1                             \n");
}

struct OldCase {
  const char* name;
  std::vector<std::string> args;
  const char* phrase;
};

class ServiceOldPlatform : public ::testing::TestWithParam<OldCase> {};

TEST_P(ServiceOldPlatform, SaysZvServiceNeedsANewerPlatform) {
  Platform p("", {"old,route=/cli/service*"});
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), "service");
  auto r = runZv(p, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("zv: {} cannot {} \u2014 `zv service` needs a newer platform\n", p.url(),
                               GetParam().phrase));
  EXPECT_EQ(p.requestLines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ServiceOldPlatform,
    ::testing::Values(OldCase{"Create", {"create", "pg1"}, "create a managed service"},
                      OldCase{"List", {"list"}, "list managed services"},
                      OldCase{"Retired", {"list", "--retired"}, "list retired managed services"},
                      OldCase{"Show", {"show", "pg-main"}, "show a managed service"},
                      OldCase{"Bind", {"bind", "pg-main", "--app", "web"}, "bind a managed service"},
                      OldCase{"Unbind", {"unbind", "pg-main", "--app", "web"}, "unbind a managed service"},
                      OldCase{"Destroy", {"destroy", "pg-main", "--force"}, "destroy a managed service"},
                      OldCase{"Restore", {"restore", "old-db"}, "restore a managed service"},
                      OldCase{"Engines", {"engines"}, "list the engine catalogue"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceFailures, MissingTokenFailsBeforeAnyRequest) {
  Platform p;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"create", "x"},
                                                                             {"list"},
                                                                             {"show", "x"},
                                                                             {"bind", "x", "--app", ""},
                                                                             {"unbind", "x"},
                                                                             {"destroy", "x"},
                                                                             {"restore", "x"},
                                                                             {"engines"}}) {
    zvtest::TempDir home;
    args.insert(args.begin(), "service");
    auto opts = zvOptions(p, home, args);
    opts.env.erase("ZV_TOKEN");
    auto r = zvtest::RunProgram(ZV_BINARY, opts.withoutEnv("ZV_TOKEN"));
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n");
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(ServiceFailures, AnUnexplainedFailureIsLeftAsItIs) {
  Platform p("", {"malformed,route=/cli/services"});
  auto r = runZv(p, {"service", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("zv: decode /cli/services response: ", 0), 0u) << r.err;
}

TEST(ServiceFailures, ABusyPlatformKeepsItsMessage) {
  Platform p("", {"unavailable,route=/cli/service-engines"});
  auto r = runZv(p, {"service", "engines"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: the platform is busy right now\n");
}

TEST(ServiceFailures, WrongArgumentCountsAreRefusedByTheParser) {
  Platform p;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"create"},
                                                                             {"create", "a", "b", "c"},
                                                                             {"show"},
                                                                             {"destroy", "a", "b"},
                                                                             {"engines", "x"},
                                                                             {"list", "x"}}) {
    args.insert(args.begin(), "service");
    auto r = runZv(p, args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zv: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(ServiceHelp, TheGroupAloneListsItsSubcommands) {
  Platform p;
  auto r = runZv(p, {"service"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"  bind     Let an application use a service\n", "  create   Create a database or bucket\n",
        "  destroy  Retire a database or bucket\n", "  engines  List the engines this platform offers\n",
        "  list     List your databases and buckets\n",
        "  restore  Bring back a retired database or bucket\n", "  show     Show one database or bucket\n",
        "  unbind   Withdraw an application's use of a service\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  EXPECT_EQ(p.requestLines(), Lines{});
}

// Names that would not stay one path segment ("..", ".", "") are refused
// before anything is sent: a normalising proxy would turn an unbind of ".."
// into a destroy of the service.
TEST(ServiceNames, DotSegmentsAreRefusedBeforeAnyRequest) {
  Platform p;
  struct Case {
    Lines args;
    std::string err;
  } cases[] = {
      {{"service", "destroy", ".."},
       "zv: invalid service name \"..\": \".\" and \"..\" are not names, they would change the path of the "
       "request\n"},
      {{"service", "unbind", "cache", "--app", ".."},
       "zv: invalid application name \"..\": \".\" and \"..\" are not names, they would change the path of "
       "the "
       "request\n"},
      {{"service", "show", "."},
       "zv: invalid service name \".\": \".\" and \"..\" are not names, they would change the path of the "
       "request\n"},
      {{"service", "restore", ""},
       "zv: invalid service name \"\": an empty name would change the path of the "
       "request\n"},
      {{"token", "revoke", ".."},
       "zv: invalid token id \"..\": \".\" and \"..\" are not names, they would change the path of the "
       "request\n"},
  };
  for (const auto& c : cases) {
    auto r = zve2e::runZv(p, c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  for (const auto& line : p.requestLines()) EXPECT_TRUE(line.starts_with("GET ")) << line;
}

}  // namespace
