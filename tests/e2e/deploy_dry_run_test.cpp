// `zv deploy --dry-run` on the projects under examples/, run as a child
// process: the whole plan through a pipe (no escape sequence at all) and
// through a pseudo-terminal (spinner frames, clear-line sequences, colour and
// NO_COLOR), and the failures that come before anything is printed.
//
// The examples are copied into a temporary directory with fixed permissions
// first, so the archive digests do not depend on the checkout's modes. The
// packing time is the only part of the output that may differ between runs; it
// is replaced by <T> before comparing.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kClear = "\r\033[K";
const char* const kWaiting[6] = {"\u2819", "\u2838", "\u2834", "\u2826", "\u2807", "\u280B"};

std::string capsule(const std::string& ch, bool color) {
  if (!color) return "[Z" + ch + "V]";
  return "[\033[32mZ\033[0m" + ch + "\033[31mV\033[0m]";
}

// Copies a tree with files 0644 and directories 0755.
void copyTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::permissions(to, fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path dst = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(dst);
      fs::permissions(dst, fs::perms(0755));
    } else {
      fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
      fs::permissions(dst, fs::perms(0644));
    }
  }
}

std::string withoutTime(const std::string& s) {
  return std::regex_replace(s, std::regex(" in [0-9.hms]+\n"), " in <T>\n");
}

std::string crlfToLf(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

const std::string kHelloPlan =
    "Application:  hello  (from .zv.yml)\n"
    "Endpoint:     https://api.zarvo.com\n";
const std::string kHelloPacked = " Packed 1 build context in <T>\n";
const std::string kHelloRest =
    "Compose:      hello \u2014 1 service(s), 1 build context(s)\n"
    "  build web              .  sha256:fa9c15d9d631  (685 B)\n"
    "Services:     web\n"
    "\n"
    "dry-run: packaged but not uploaded\n";

const std::string kShopHeader =
    "Application:  shop  (from .zv.yml)\n"
    "Deployment:   checkout-new-flow  (from branch)\n"
    "Endpoint:     http://127.0.0.1:8700\n";

// Each case runs zv in its own directory with its own configuration home and
// none of the caller's zv, Compose or colour variables.
class DeployDryRunTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;

  // The example copied to dir_/name; returns its path.
  std::string example(const std::string& name) const {
    const std::string to = dir_.join(name);
    copyTree(fs::path(ZV_SOURCE_DIR) / "examples" / name, to);
    return to;
  }
  // The shop with a checked-out branch beside its contexts.
  std::string shop() const {
    const std::string p = example("shop");
    dir_.write("shop/.git/HEAD", "ref: refs/heads/Checkout/New_Flow\n");
    return p;
  }

  zvtest::RunOptions opts(const std::string& cwd, std::vector<std::string> args) const {
    return zvtest::RunOptions()
        .withArgs(std::move(args))
        .withCwd(cwd)
        .withEnv("HOME", dir_.path())
        .withEnv("ZV_CONFIG_HOME", dir_.join("cfg"))
        .withEnv("TERM", "xterm")
        .withoutEnv("ZV_ENDPOINT")
        .withoutEnv("ZV_TOKEN")
        .withoutEnv("XDG_CONFIG_HOME")
        .withoutEnv("COMPOSE_PROJECT_NAME")
        .withoutEnv("NO_COLOR")
        .withoutEnv("CI")
        .withoutEnv("SHOP_DB_PASSWORD")
        .withTimeout(60s);
  }
  zvtest::RunOptions shopOpts(const std::string& cwd, std::vector<std::string> args) const {
    return opts(cwd, std::move(args)).withEnv("SHOP_DB_PASSWORD", "e2e-only").withEnv("ZV_ENDPOINT", "http://127.0.0.1:8700");
  }
  zvtest::RunResult zv(zvtest::RunOptions o) const { return zvtest::RunProgram(ZV_BINARY, std::move(o)); }
  zvtest::RunResult pty(zvtest::RunOptions o) const {
    auto child = zvtest::PtyChild::Start(ZV_BINARY, std::move(o));
    return child->wait();
  }
};

// Splits terminal output into what comes before the first frame, the frames
// (each without its clear-line prefix) and what follows the final clear-line.
struct Animated {
  std::string before;
  std::vector<std::string> frames;
  std::string after;
};

Animated splitFrames(const std::string& out) {
  Animated a;
  size_t at = out.find(kClear);
  a.before = out.substr(0, at);
  if (at == std::string::npos) return a;
  std::vector<std::string> chunks;
  while (at != std::string::npos) {
    const size_t start = at + std::char_traits<char>::length(kClear);
    const size_t next = out.find(kClear, start);
    chunks.push_back(out.substr(start, next == std::string::npos ? std::string::npos : next - start));
    at = next;
  }
  a.after = chunks.back();
  chunks.pop_back();
  a.frames = std::move(chunks);
  return a;
}

// Frame i shows waiting frame i mod 6 and a label from labels, never going
// back to an earlier one. Returns the labels seen.
std::vector<std::string> checkFrames(const std::vector<std::string>& frames, bool color,
                                     const std::vector<std::string>& labels) {
  std::vector<std::string> seen;
  size_t lowest = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string head = capsule(kWaiting[i % 6], color) + " ";
    EXPECT_EQ(frames[i].rfind(head, 0), 0u) << "frame " << i << ": " << frames[i];
    const std::string label = frames[i].substr(std::min(head.size(), frames[i].size()));
    size_t k = lowest;
    while (k < labels.size() && labels[k] != label) ++k;
    EXPECT_LT(k, labels.size()) << "frame " << i << " label out of order or unknown: " << label;
    if (k < labels.size()) lowest = k;
    if (seen.empty() || seen.back() != label) seen.push_back(label);
  }
  return seen;
}

TEST_F(DeployDryRunTest, SingleServiceThroughAPipe) {
  auto r = zv(opts(example("hello"), {"deploy", "--dry-run"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutTime(r.out), kHelloPlan + "Reading the compose project\u2026\n" + "[Z\u283FV]" + kHelloPacked + kHelloRest);
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(DeployDryRunTest, DockerignoreKeepsFilesOutOfTheDigest) {
  const std::string p = example("hello");
  // Ignored paths: the digest stays.
  dir_.write("hello/app/notes/later.txt", "not packed\n");
  dir_.write("hello/CHANGES.md", "not packed\n");
  auto r = zv(opts(p, {"deploy", "--dry-run"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  build web              .  sha256:fa9c15d9d631  (685 B)\n"), std::string::npos) << r.out;
  // A kept path changes it.
  dir_.write("hello/app/extra.py", "print('packed')\n");
  auto r2 = zv(opts(p, {"deploy", "--dry-run"}));
  EXPECT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(r2.out.find("sha256:fa9c15d9d631"), std::string::npos) << r2.out;
}

TEST_F(DeployDryRunTest, MultiServiceThroughAPipe) {
  auto r = zv(shopOpts(shop(), {"deploy", "--dry-run"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutTime(r.out), kShopHeader +
                                    "Reading the compose project\u2026\n"
                                    "[Z\u283FV] Packed 2 build contexts in <T>\n"
                                    "Compose:      shop \u2014 3 service(s), 2 build context(s)\n"
                                    "  build api              api  sha256:07c61081cd84  (514 B)\n"
                                    "  build web              web  sha256:2447224deaf5  (338 B)\n"
                                    "Services:     api, db, web\n"
                                    "Dropped:      5 keys the platform does not act on\n"
                                    "  top-level key \"volumes\"\n"
                                    "  service \"api\": key \"depends_on\"\n"
                                    "  service \"api\": key \"deploy.resources.limits.pids\"\n"
                                    "  service \"db\": key \"volumes\"\n"
                                    "  service \"web\": key \"depends_on\"\n"
                                    "\n"
                                    "dry-run: packaged but not uploaded\n");
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
}

TEST_F(DeployDryRunTest, MultiServiceProfile) {
  auto r = zv(shopOpts(shop(), {"deploy", "--dry-run", "--profile", "jobs"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutTime(r.out), kShopHeader +
                                    "Reading the compose project\u2026\n"
                                    "[Z\u283FV] Packed 3 build contexts in <T>\n"
                                    "Compose:      shop \u2014 4 service(s), 3 build context(s)\n"
                                    "  build api              api  sha256:07c61081cd84  (514 B)\n"
                                    "  build web              web  sha256:2447224deaf5  (338 B)\n"
                                    "  build worker           worker  sha256:35cf0b0cc066  (293 B)\n"
                                    "Services:     api, db, web, worker\n"
                                    "Partial:      yes \u2014 a running service this revision omits keeps its tasks\n"
                                    "Dropped:      6 keys the platform does not act on\n"
                                    "  top-level key \"volumes\"\n"
                                    "  service \"api\": key \"depends_on\"\n"
                                    "  service \"api\": key \"deploy.resources.limits.pids\"\n"
                                    "  service \"db\": key \"volumes\"\n"
                                    "  service \"web\": key \"depends_on\"\n"
                                    "  service \"worker\": key \"profiles\"\n"
                                    "\n"
                                    "dry-run: packaged but not uploaded\n");
}

TEST_F(DeployDryRunTest, MultiServiceNamedServices) {
  auto r = zv(shopOpts(shop(), {"deploy", "--dry-run", "--service", "admin", "--service", "db", "--service", "admin"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutTime(r.out), kShopHeader +
                                    "Reading the compose project\u2026\n"
                                    "[Z\u283FV] Packed 0 build contexts in <T>\n"
                                    "Compose:      shop \u2014 2 service(s), 0 build context(s)\n"
                                    "Services:     admin, db\n"
                                    "Partial:      yes \u2014 a running service this revision omits keeps its tasks\n"
                                    "Dropped:      3 keys the platform does not act on\n"
                                    "  top-level key \"volumes\"\n"
                                    "  service \"admin\": key \"profiles\"\n"
                                    "  service \"db\": key \"volumes\"\n"
                                    "\n"
                                    "dry-run: packaged but not uploaded\n");
}

TEST_F(DeployDryRunTest, MissingSecretStopsAfterTheHeader) {
  auto o = shopOpts(shop(), {"deploy", "--dry-run"});
  o.env.erase("SHOP_DB_PASSWORD");
  auto r = zv(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kShopHeader + "Reading the compose project\u2026\n");
  EXPECT_EQ(r.err, "zv: secret \"db_password\": environment variable \"SHOP_DB_PASSWORD\" is not set\n");
}

TEST_F(DeployDryRunTest, UnknownProfileNamesTheDefinedOnes) {
  auto r = zv(shopOpts(shop(), {"deploy", "--dry-run", "--profile", "nightly"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kShopHeader + "Reading the compose project\u2026\n");
  EXPECT_EQ(r.err, "zv: no service has the profile \"nightly\"; the compose file defines debug, jobs\n");
}

TEST_F(DeployDryRunTest, ProjectFileDryRun) {
  const std::string p = example("hello");
  dir_.write("hello/.zv.yml", "app: hello\ndry-run: true\n");
  auto r = zv(opts(p, {"deploy"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutTime(r.out), kHelloPlan + "Reading the compose project\u2026\n" + "[Z\u283FV]" + kHelloPacked + kHelloRest);
  // The command line overrides the file: the submission starts, and with no
  // token configured and no input to paste one from it stops there.
  auto r2 = zv(opts(p, {"deploy", "--dry-run=false"}));
  EXPECT_EQ(r2.status, 1);
  const std::string plan = kHelloPlan + "Reading the compose project\u2026\n" + "[Z\u283FV]" + kHelloPacked +
                           "Compose:      hello \u2014 1 service(s), 1 build context(s)\n"
                           "  build web              .  sha256:fa9c15d9d631  (685 B)\n"
                           "Services:     web\n"
                           "\nNo API token configured for https://api.zarvo.com\n\n";
  EXPECT_EQ(withoutTime(r2.out).substr(0, plan.size()), plan);
  EXPECT_EQ(r2.out.find("dry-run:"), std::string::npos) << r2.out;
  EXPECT_EQ(r2.err,
            "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml: EOF\n");
}

struct EarlyCase {
  const char* name;
  std::vector<std::string> args;
  const char* err;
};

class DeployEarlyFailure : public DeployDryRunTest, public testing::WithParamInterface<EarlyCase> {};

TEST_P(DeployEarlyFailure, NothingPrintedThroughAPipeOrATerminal) {
  const EarlyCase& c = GetParam();
  const std::string p = shop();
  auto r = zv(shopOpts(p, c.args));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("zv: ") + c.err + "\n");
  auto t = pty(shopOpts(p, c.args));
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(crlfToLf(t.out), std::string("zv: ") + c.err + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeployEarlyFailure,
    testing::Values(
        EarlyCase{"ProfileAndService",
                  {"deploy", "--dry-run", "--profile", "a", "--service", "b"},
                  "--profile and --service cannot be used together: use --profile to pick a group the compose file "
                  "defines, or --service to name services one by one"},
        EarlyCase{"BadAnswer",
                  {"deploy", "--on-interrupt", "later"},
                  "--on-interrupt: \"later\" is not \"detach\" or \"terminate\""},
        EarlyCase{"NoApplication",
                  {"deploy", "--dry-run", "--app="},
                  "no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory"}),
    [](const testing::TestParamInfo<EarlyCase>& i) { return std::string(i.param.name); });

TEST_F(DeployDryRunTest, BadAnswerInTheProjectFile) {
  const std::string p = example("hello");
  const std::string file = dir_.write("hello/.zv.yml", "app: hello\non-interrupt: Later\n");
  auto r = zv(opts(p, {"deploy", "--dry-run"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: on-interrupt in " + fs::canonical(file).string() +
                       ": \"Later\" is not \"detach\" or \"terminate\"\n");
  // A valid answer on the command line wins over the file's.
  auto r2 = zv(opts(p, {"deploy", "--dry-run", "--on-interrupt", " Detach "}));
  EXPECT_EQ(r2.status, 0) << r2.err;
}

struct TerminalCase {
  const char* name;
  const char* noColor;  // nullptr: unset
  bool color;
};

class DeployTerminal : public DeployDryRunTest, public testing::WithParamInterface<TerminalCase> {};

TEST_P(DeployTerminal, SingleServiceAnimates) {
  const TerminalCase& c = GetParam();
  auto o = opts(example("hello"), {"deploy", "--dry-run"});
  if (c.noColor) o.withEnv("NO_COLOR", c.noColor);
  auto r = pty(o);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string out = crlfToLf(r.out);
  Animated a = splitFrames(out);
  EXPECT_EQ(a.before, kHelloPlan);
  ASSERT_GE(a.frames.size(), 1u) << out;
  // Frame 0 may already show the packing label: the animation thread draws it
  // once it runs, by which time the loading may have moved on.
  checkFrames(a.frames, c.color, {"Reading the compose project", "Packing web  (1/1)"});
  EXPECT_EQ(withoutTime(a.after), capsule("\u283F", c.color) + kHelloPacked + kHelloRest);
  EXPECT_EQ(out.find("\u2026"), std::string::npos) << "no plain start line on a terminal";
}

TEST_P(DeployTerminal, MultiServiceAnimates) {
  const TerminalCase& c = GetParam();
  auto o = shopOpts(shop(), {"deploy", "--dry-run"});
  if (c.noColor) o.withEnv("NO_COLOR", c.noColor);
  auto r = pty(o);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string out = crlfToLf(r.out);
  Animated a = splitFrames(out);
  EXPECT_EQ(a.before, kShopHeader);
  ASSERT_GE(a.frames.size(), 1u) << out;
  checkFrames(a.frames, c.color, {"Reading the compose project", "Packing api  (1/2)", "Packing web  (2/2)"});
  EXPECT_EQ(withoutTime(a.after), capsule("\u283F", c.color) +
                                      " Packed 2 build contexts in <T>\n"
                                      "Compose:      shop \u2014 3 service(s), 2 build context(s)\n"
                                      "  build api              api  sha256:07c61081cd84  (514 B)\n"
                                      "  build web              web  sha256:2447224deaf5  (338 B)\n"
                                      "Services:     api, db, web\n"
                                      "Dropped:      5 keys the platform does not act on\n"
                                      "  top-level key \"volumes\"\n"
                                      "  service \"api\": key \"depends_on\"\n"
                                      "  service \"api\": key \"deploy.resources.limits.pids\"\n"
                                      "  service \"db\": key \"volumes\"\n"
                                      "  service \"web\": key \"depends_on\"\n"
                                      "\n"
                                      "dry-run: packaged but not uploaded\n");
}

TEST_P(DeployTerminal, LoadFailureClearsTheLine) {
  const TerminalCase& c = GetParam();
  auto o = shopOpts(shop(), {"deploy", "--dry-run", "--profile", "nightly"});
  if (c.noColor) o.withEnv("NO_COLOR", c.noColor);
  auto r = pty(o);
  EXPECT_EQ(r.status, 1);
  Animated a = splitFrames(crlfToLf(r.out));
  EXPECT_EQ(a.before, kShopHeader);
  checkFrames(a.frames, c.color, {"Reading the compose project"});
  // Stopped without a summary: the line is cleared and the error follows.
  EXPECT_EQ(a.after, "zv: no service has the profile \"nightly\"; the compose file defines debug, jobs\n");
}

INSTANTIATE_TEST_SUITE_P(Colour, DeployTerminal,
                         testing::Values(TerminalCase{"Colour", nullptr, true},
                                         TerminalCase{"EmptyNoColor", "", true},
                                         TerminalCase{"NoColor", "1", false}),
                         [](const testing::TestParamInfo<TerminalCase>& i) { return std::string(i.param.name); });

// Real-world projects: variables that live in a .env zv does not read, Dockerfiles
// that .dockerignore leaves out, and services that share one context.
class DeployProjectTest : public DeployDryRunTest {
 protected:
  // Writes the files under dir_/name with files 0644 and directories 0755.
  std::string project(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files) const {
    for (const auto& [rel, content] : files) dir_.write("staging-" + name + "/" + rel, content);
    const std::string to = dir_.join(name);
    copyTree(dir_.join("staging-" + name), to);
    return to;
  }
  zvtest::RunOptions projectOpts(const std::string& cwd) const {
    return opts(cwd, {"deploy", "--dry-run", "--app", "n8n"})
        .withoutEnv("ZV_E2E_N8N_VERSION")
        .withoutEnv("ZV_E2E_DB_HOST")
        .withoutEnv("ZV_E2E_KEY");
  }
};

TEST_F(DeployProjectTest, UnsetVariablesAreNamedWithTheirFirstUse) {
  const std::string compose =
      "services:\n"
      "  n8n:\n"
      "    image: \"docker.n8n.io/n8nio/n8n:${ZV_E2E_N8N_VERSION:-1.64.0}\"\n"
      "    environment:\n"
      "      DB_HOST: ${ZV_E2E_DB_HOST}\n"
      "      KEY: $ZV_E2E_KEY\n"
      "      AGAIN: ${ZV_E2E_DB_HOST}\n";
  const std::string warnings =
      "warning: variable ZV_E2E_DB_HOST is not set and is interpolated as an empty string (first use: "
      "compose.yaml:5)\n"
      "warning: variable ZV_E2E_KEY is not set and is interpolated as an empty string (first use: "
      "compose.yaml:6)\n";
  const std::string plan =
      "Application:  n8n\n"
      "Endpoint:     https://api.zarvo.com\n"
      "Reading the compose project\u2026\n"
      "[Z\u283FV] Packed 0 build contexts in <T>\n"
      "Compose:      plain \u2014 1 service(s), 0 build context(s)\n"
      "Services:     n8n\n"
      "\n"
      "dry-run: packaged but not uploaded\n";
  auto r = zv(projectOpts(project("plain", {{"compose.yaml", compose}})));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, warnings);
  EXPECT_EQ(withoutTime(r.out), plan);

  // With a .env that defines some of them, the note names those.
  const std::string p =
      project("withenv", {{"compose.yaml", compose}, {".env", "ZV_E2E_DB_HOST=db\nOTHER=1\n"}});
  r = zv(projectOpts(p));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            warnings +
                "note: .env is not used for ${\u2026} interpolation \u2014 zv interpolates from the process "
                "environment only; export ZV_E2E_DB_HOST or pass it in the environment\n");

  // Exported, nothing is said, whatever .env holds.
  r = zv(projectOpts(p).withEnv("ZV_E2E_DB_HOST", "db").withEnv("ZV_E2E_KEY", "k"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(DeployProjectTest, AnEmptyTagIsRefusedNamingTheVariable) {
  const std::string p = project(
      "tag",
      {{"compose.yaml", "services:\n  n8n:\n    image: \"docker.n8n.io/n8nio/n8n:${ZV_E2E_N8N_VERSION}\"\n"},
       {".env", "ZV_E2E_N8N_VERSION=1.64.0\n"}});
  auto r = zv(projectOpts(p));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zv: load compose project: " + fs::canonical(p).string() +
                "/compose.yaml:3: service \"n8n\": image \"docker.n8n.io/n8nio/n8n:\" has an empty tag "
                "(variable ZV_E2E_N8N_VERSION is not set)\n");
}

// The .dockerignore leaves every src/*/Dockerfile out: each build still carries the
// one it names. Services on one context with the same kept paths share an archive.
TEST_F(DeployProjectTest, ExcludedDockerfilesAreSentAndOneContextIsPackedOnce) {
  const std::string p =
      project("demo", {{"compose.yaml",
                        "services:\n"
                        "  api:\n    build:\n      context: .\n      dockerfile: src/api/Dockerfile\n"
                        "  cart:\n    build: .\n"
                        "  orders:\n    build: .\n"
                        "  web:\n    build:\n      context: .\n      dockerfile: src/web/Dockerfile\n"},
                       {".dockerignore", "src/*/Dockerfile\n"},
                       {"Dockerfile", "FROM mcr.microsoft.com/dotnet/aspnet:8.0\n"},
                       {"src/api/Dockerfile", "FROM node:20\n"},
                       {"src/api/main.js", "console.log('api')\n"},
                       {"src/web/Dockerfile", "FROM nginx:1.27\n"},
                       {"src/web/index.html", "<p>web</p>\n"}});
  auto r = zv(projectOpts(p));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::regex line("  build (\\w+) +\\.  sha256:([0-9a-f]{12})  \\(([0-9]+) B\\)\n");
  std::map<std::string, std::string> digest;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
    digest[(*it)[1]] = (*it)[2];
  ASSERT_EQ(digest.size(), 4u) << r.out;
  EXPECT_EQ(digest["cart"], digest["orders"]);
  EXPECT_NE(digest["api"], digest["cart"]);
  EXPECT_NE(digest["web"], digest["cart"]);
  EXPECT_NE(digest["api"], digest["web"]);
  EXPECT_NE(r.out.find("Packed 4 build contexts in "), std::string::npos) << r.out;
}

TEST_F(DeployProjectTest, DockerfileRefusalsComeInOneError) {
  const std::string p =
      project("missing", {{"compose.yaml",
                           "services:\n"
                           "  a:\n    build: ./ctx\n"
                           "  b:\n    build: ./ctx\n"
                           "  c:\n    build:\n      context: ./ctx\n      dockerfile: ../Dockerfile\n"},
                          {"ctx/app.py", "x\n"},
                          {"Dockerfile", "FROM a\n"}});
  auto r = zv(projectOpts(p));
  EXPECT_EQ(r.status, 1);
  const std::string ctx = fs::canonical(p).string() + "/ctx";
  EXPECT_EQ(r.err,
            "zv: the Dockerfiles of 3 services cannot be used:\n"
            "  services \"a\", \"b\": Dockerfile \"Dockerfile\" does not exist in the build context \"" +
                ctx +
                "\"\n"
                "  service \"c\": Dockerfile \"../Dockerfile\" lies outside the build context \"" +
                ctx + "\"; zv uploads only the build context\n");
}

// Contexts with many files take long enough to pack that the frames show the
// packing labels, in service order.
TEST_F(DeployDryRunTest, TerminalShowsPackingProgress) {
  dir_.write("big/compose.yaml",
             "name: big\nservices:\n  a:\n    build: ./a\n  b:\n    build: ./b\n  c:\n    build: ./c\n");
  for (const char* svc : {"a", "b", "c"}) {
    dir_.write(std::string("big/") + svc + "/Dockerfile", "FROM alpine\n");
    for (int i = 0; i < 15000; ++i) dir_.write(std::string("big/") + svc + "/f" + std::to_string(i), std::to_string(i));
  }
  auto r = pty(opts(dir_.join("big"), {"deploy", "--dry-run", "--app", "big"}));
  EXPECT_EQ(r.status, 0) << r.out;
  Animated a = splitFrames(crlfToLf(r.out));
  EXPECT_EQ(a.before, "Application:  big\nEndpoint:     https://api.zarvo.com\n");
  auto seen = checkFrames(a.frames, true,
                          {"Reading the compose project", "Packing a  (1/3)", "Packing b  (2/3)", "Packing c  (3/3)"});
  bool packing = false;
  for (const auto& s : seen) packing = packing || s.rfind("Packing ", 0) == 0;
  EXPECT_TRUE(packing) << testing::PrintToString(seen);
  const std::string after = withoutTime(a.after);
  EXPECT_EQ(after.substr(0, after.find('\n') + 1), capsule("\u283F", true) + " Packed 3 build contexts in <T>\n");
}

}  // namespace
