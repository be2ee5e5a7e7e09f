// `zv login` against the dev platform: the pasted token through a pipe and on a
// pseudo-terminal (no echo, the browser opener replaced by a recorder on PATH,
// the terminal's settings intact after an interrupted prompt), and the device
// flow approved, denied, timed out and cancelled; then `zv whoami` reads what
// was stored.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

using zve2e::kToken;
using zve2e::Platform;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

constexpr const char* kFinish = "[Z\u283FV] ";

// Options for a run with no token configured anywhere.
zvtest::RunOptions withoutToken(const Platform& p, const zvtest::TempDir& home,
                                std::vector<std::string> args) {
  auto o = zvOptions(p, home, std::move(args));
  o.env.erase("ZV_TOKEN");
  return o.withoutEnv("ZV_TOKEN");
}

std::string credentialsFor(const std::string& endpoint, const std::string& token) {
  return "{\n  \"tokens\": {\n    \"" + endpoint + "\": \"" + token + "\"\n  }\n}\n";
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

std::string crlfToLf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// The token page part of the paste prompt, up to the question.
std::regex pastePrompt(const std::string& url) {
  return std::regex("Create an API token at:\n\n    " +
                    std::regex_replace(url, std::regex(R"([.?+*()\[\]])"), R"(\$&)") +
                    R"(/settings/api-tokens(\?label=[A-Za-z0-9_.~%+-]+)?)" + "\n\nPaste your token: \n");
}

TEST(LoginPaste, ThroughAPipeThenWhoamiReadsTheStore) {
  Platform p;
  ASSERT_FALSE(p.url().empty());
  zvtest::TempDir home;
  auto r = zvtest::RunProgram(
      ZV_BINARY,
      withoutToken(p, home, {"login"}).withStdin(std::string("  ") + kToken + " \t\nsecond line\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string saved =
      "Token saved for " + p.url() + " (" + home.join("config/credentials.json") + ")\n";
  ASSERT_TRUE(r.out.ends_with(saved)) << r.out;
  EXPECT_TRUE(std::regex_match(r.out.substr(0, r.out.size() - saved.size()), pastePrompt(p.url()))) << r.out;
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
  EXPECT_EQ(home.read("config/credentials.json").value_or(""), credentialsFor(p.url(), kToken));
  EXPECT_EQ(p.requestLines(), Lines{}) << "the paste flow asks the platform nothing";

  auto who = zvtest::RunProgram(ZV_BINARY, withoutToken(p, home, {"whoami"}));
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out,
            "Ada Lovelace <ada@example.com>\ntoken:    devplatform (from the credential store)\nendpoint: " +
                p.url() + "\n");
  EXPECT_EQ(who.err, "");
  EXPECT_EQ(p.requestLines(), Lines{"GET /cli/me"});
  zve2e::expectSeededTokenAndJSON(p);
}

// Twenty logins to twenty endpoints at once, sharing one store: all twenty stay.
TEST(LoginPaste, TwentyAtOnceKeepEveryToken) {
  Platform p;
  zvtest::TempDir home;
  constexpr int kLogins = 20;
  std::vector<std::unique_ptr<zvtest::Child>> logins;
  for (int i = 0; i < kLogins; ++i) {
    const std::string endpoint = fmt::format("https://e{}.example", i);
    logins.push_back(zvtest::Child::Start(
        ZV_BINARY, withoutToken(p, home, {"login", "--endpoint", endpoint, "--no-browser"})
                       .withStdin(fmt::format("zvt_parallel_{:02}\n", i))));
  }
  for (int i = 0; i < kLogins; ++i) {
    auto r = logins[i]->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("Token saved for https://e{}.example (", i)), std::string::npos)
        << r.out;
  }
  const std::string store = home.read("config/credentials.json").value_or("");
  const auto tokens = nlohmann::json::parse(store)["tokens"];
  EXPECT_EQ(tokens.size(), static_cast<size_t>(kLogins)) << store;
  for (int i = 0; i < kLogins; ++i)
    EXPECT_EQ(tokens.value(fmt::format("https://e{}.example", i), ""), fmt::format("zvt_parallel_{:02}", i));
  EXPECT_EQ(p.requestLines(), Lines{});  // a pasted token is stored without a request
}

TEST(LoginPaste, FailuresThroughAPipeStoreNothing) {
  Platform p;
  struct Case {
    const char* name;
    std::string input, err;
  } cases[] = {
      {"empty first line", "\n" + std::string(kToken) + "\n", "zv: no token entered\n"},
      {"blank first line", "  \t\r\n", "zv: no token entered\n"},
      {"empty input", "", "zv: EOF\n"},
  };
  for (const auto& c : cases) {
    zvtest::TempDir home;
    auto r = zvtest::RunProgram(ZV_BINARY, withoutToken(p, home, {"login"}).withStdin(c.input));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_TRUE(std::regex_match(r.out, pastePrompt(p.url()))) << c.name << ": " << r.out;
    EXPECT_FALSE(home.read("config/credentials.json")) << c.name;
  }
}

TEST(LoginPaste, ABrokenCredentialFileStaysAsItIs) {
  Platform p;
  zvtest::TempDir home;
  const std::string broken = "{\"tokens\": [";
  home.write("config/credentials.json", broken, 0600);
  auto r =
      zvtest::RunProgram(ZV_BINARY, withoutToken(p, home, {"login"}).withStdin(std::string(kToken) + "\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("zv: cannot save a token for " + p.url() +
                                ": the credential store is unreadable (parse " +
                                home.join("config/credentials.json") + ": "))
      << r.err;
  EXPECT_EQ(r.err.find(kToken), std::string::npos);
  EXPECT_EQ(home.read("config/credentials.json").value_or(""), broken);
}

// A browser opener on PATH that records its arguments, one per line.
class Recorder {
 public:
  Recorder() {
    dir_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + dir_.join("opened") + "\"\n", 0755);
  }
  std::string path() const {
    const char* old = std::getenv("PATH");
    return dir_.join("bin") + ":" + (old ? old : "/usr/bin:/bin");
  }
  // What was opened, once the detached opener has had time to write it.
  std::string opened(std::chrono::milliseconds wait) const {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (auto s = dir_.read("opened")) return *s;
      std::this_thread::sleep_for(20ms);
    }
    return dir_.read("opened").value_or("");
  }

 private:
  zvtest::TempDir dir_;
};

TEST(LoginPaste, OnATerminalTheTokenIsNotEchoedAndThePageIsOffered) {
  Platform p;
  for (bool noBrowser : {false, true}) {
    zvtest::TempDir home;
    Recorder rec;
    Lines args = {"login"};
    if (noBrowser) args.push_back("--no-browser");
    auto pty =
        zvtest::PtyChild::Start(ZV_BINARY, withoutToken(p, home, args).withEnv("PATH", rec.path()), 24, 200);
    ASSERT_TRUE(pty->waitForOutput("Paste your token: ", 20s)) << pty->output();
    pty->send(std::string(kToken) + "\n");
    auto r = pty->wait();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << "the typed token was echoed";
    EXPECT_NE(r.out.find("Paste your token: \r\nToken saved for " + p.url()), std::string::npos) << r.out;
    EXPECT_EQ(home.read("config/credentials.json").value_or(""), credentialsFor(p.url(), kToken));
    const std::string opened = rec.opened(noBrowser ? 500ms : 5s);
    if (noBrowser) {
      EXPECT_EQ(opened, "");
    } else {
      EXPECT_TRUE(std::regex_match(opened, std::regex(p.url() + R"(/settings/api-tokens(\?label=\S+)?\n)")))
          << opened;
      EXPECT_EQ(opened.find(kToken), std::string::npos);
    }
  }
}

// The terminal's settings before and after a prompt that a signal ended, read
// by stty on the same terminal; the signal reaches zv alone (the shell around
// it waits it out), and zv's own id comes from the shell it replaced.
TEST(LoginPaste, AnInterruptedPromptRestoresTheTerminal) {
  Platform p;
  for (int sig : {SIGINT, SIGTERM}) {
    zvtest::TempDir home;
    const std::string pidFile = home.join("zv.pid");
    const std::string script =
        "trap ':' INT TERM\n"
        "stty -a; echo '--- before'\n"
        "sh -c 'echo $$ > \"$1\"; shift; exec \"$@\"' sh \"$PIDFILE\" \"$ZV\" login\n"
        "echo \"--- status=$?\"\n"
        "stty -a\n";
    auto opts = withoutToken(p, home, {"-c", script}).withEnv("PIDFILE", pidFile).withEnv("ZV", ZV_BINARY);
    auto pty = zvtest::PtyChild::Start("/bin/sh", opts, 24, 200);
    ASSERT_TRUE(pty->waitForOutput("Paste your token: ", 20s)) << pty->output();
    pty->send("zvt_half_typed");
    std::this_thread::sleep_for(200ms);
    if (sig == SIGINT) {
      pty->send("\x03");
    } else {
      std::string pid = home.read("zv.pid").value_or("");
      ASSERT_FALSE(pid.empty());
      ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    }
    auto r = pty->wait();
    ASSERT_FALSE(r.timedOut) << r.out;
    const std::string out = crlfToLf(r.out);
    size_t before = out.find("--- before\n");
    size_t status = out.find("--- status=");
    ASSERT_NE(before, std::string::npos) << out;
    ASSERT_NE(status, std::string::npos) << out;
    const std::string wantStatus = sig == SIGINT ? "--- status=1\n" : "--- status=143\n";
    EXPECT_EQ(out.substr(status, wantStatus.size()), wantStatus) << out;
    const std::string sttyBefore = out.substr(0, before);
    const std::string sttyAfter = out.substr(status + wantStatus.size());
    EXPECT_EQ(sttyAfter, sttyBefore) << "the terminal was left changed";
    EXPECT_NE(sttyAfter.find(" echo "), std::string::npos) << sttyAfter;
    EXPECT_NE(out.find("zv: cancelled\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("zvt_half_typed"), std::string::npos) << out;
    EXPECT_FALSE(home.read("config/credentials.json"));
  }
}

// The code the device flow shows, from the output so far.
std::string userCode(const std::string& out) {
  std::smatch m;
  if (std::regex_search(out, m, std::regex("and enter code:\n\n    (\\S+)\n\n"))) return m[1];
  return "";
}

size_t polls(const Platform& p) {
  size_t n = 0;
  for (const auto& line : p.requestLines()) n += line == "POST /cli/auth/token";
  return n;
}

bool waitForPolls(const Platform& p, size_t n, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (polls(p) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void decide(const Platform& p, const std::string& code, bool approve) {
  httplib::Client c(p.url());
  auto r = c.Post("/_admin/device", nlohmann::json{{"user_code", code}, {"approve", approve}}.dump(),
                  "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
}

std::string deviceHeader(const Platform& p, const std::string& code) {
  return fmt::format("Go to:\n\n    {}/device\n\nand enter code:\n\n    {}\n\nWaiting for approval\u2026\n",
                     p.url(), code);
}

TEST(LoginDevice, ApprovedAfterTwoPendingPolls) {
  Platform p("", {}, {"--device-interval", "1"});
  zvtest::TempDir home;
  auto child = zvtest::Child::Start(ZV_BINARY, withoutToken(p, home, {"login", "--device", "--no-browser"}));
  ASSERT_TRUE(child->waitForOutput("Waiting for approval", 20s)) << child->out();
  const std::string code = userCode(child->out());
  ASSERT_FALSE(code.empty()) << child->out();
  ASSERT_TRUE(waitForPolls(p, 2, 10s));
  decide(p, code, true);
  auto r = child->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, deviceHeader(p, code) + kFinish + "Approved\nToken saved for " + p.url() + " (" +
                       home.join("config/credentials.json") + ")\n");
  EXPECT_EQ(p.requestLines(), (Lines{"POST /cli/auth/device", "POST /cli/auth/token", "POST /cli/auth/token",
                                     "POST /cli/auth/token"}));
  // The device code (48 hexadecimal digits here) is a secret: it is never shown.
  EXPECT_FALSE(std::regex_search(r.out, std::regex("[0-9a-f]{48}"))) << r.out;

  auto who = zvtest::RunProgram(ZV_BINARY, withoutToken(p, home, {"whoami"}));
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out, "Ada Lovelace <ada@example.com>\ntoken:    zv on " + hostName() +
                         " (from the credential store)\nendpoint: " + p.url() + "\n");
}

TEST(LoginDevice, OnATerminalTheSpinnerEndsApproved) {
  Platform p("", {}, {"--device-interval", "1"});
  zvtest::TempDir home;
  auto pty = zvtest::PtyChild::Start(ZV_BINARY, withoutToken(p, home, {"login", "--device", "--no-browser"}),
                                     24, 200);
  ASSERT_TRUE(pty->waitForOutput("Waiting for approval", 20s)) << pty->output();
  std::smatch m;
  const std::string shown = pty->output();
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("and enter code:\r\n\r\n    (\\S+)\r\n"))) << shown;
  const std::string code = m[1];
  ASSERT_TRUE(waitForPolls(p, 1, 10s));
  decide(p, code, true);
  auto r = pty->wait();
  EXPECT_EQ(r.status, 0) << r.out;
  // The page is a hyperlink; the spinner line is cleared and replaced by its summary.
  EXPECT_NE(r.out.find("\033]8;;" + p.url() + "/device\033\\"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\033[K"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Approved\r\nToken saved for " + p.url() + " ("), std::string::npos) << r.out;
  EXPECT_FALSE(std::regex_search(r.out, std::regex("[0-9a-f]{48}"))) << r.out;
  const std::string file = home.read("config/credentials.json").value_or("");
  EXPECT_TRUE(std::regex_match(
      file, std::regex("\\{\n  \"tokens\": \\{\n    \"" + p.url() + "\": \"zvt_[0-9a-f]+\"\n  \\}\n\\}\n")))
      << file;
}

TEST(LoginDevice, DeniedStoresNothing) {
  Platform p("", {}, {"--device-interval", "1"});
  zvtest::TempDir home;
  auto child = zvtest::Child::Start(ZV_BINARY, withoutToken(p, home, {"login", "--device", "--no-browser"}));
  ASSERT_TRUE(child->waitForOutput("Waiting for approval", 20s)) << child->out();
  const std::string code = userCode(child->out());
  ASSERT_TRUE(waitForPolls(p, 1, 10s));
  decide(p, code, false);
  auto r = child->wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: device authorization was denied\n");
  EXPECT_EQ(r.out, deviceHeader(p, code) + kFinish + "Denied\n");
  EXPECT_FALSE(home.read("config/credentials.json"));
}

TEST(LoginDevice, ExpiredBeforeApproval) {
  Platform p("", {}, {"--device-interval", "1"});
  zvtest::TempDir home;
  auto child = zvtest::Child::Start(ZV_BINARY, withoutToken(p, home, {"login", "--device", "--no-browser"}));
  ASSERT_TRUE(child->waitForOutput("Waiting for approval", 20s)) << child->out();
  const std::string code = userCode(child->out());
  ASSERT_TRUE(waitForPolls(p, 1, 10s));
  httplib::Client admin(p.url());
  auto expired = admin.Post("/_admin/device", nlohmann::json{{"user_code", code}, {"expire", true}}.dump(),
                            "application/json");
  ASSERT_TRUE(expired);
  ASSERT_EQ(expired->status, 200) << expired->body;
  auto r = child->wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zv: device authorization expired before it was approved; run `zv login --device` again\n");
  EXPECT_EQ(r.out, deviceHeader(p, code) + kFinish + "Expired\n");
  EXPECT_EQ(polls(p), 2u);
  EXPECT_FALSE(home.read("config/credentials.json"));
}

TEST(LoginDevice, TheWaitLimitCutsThePauseShort) {
  // The code lives one second; the pause the platform asks for is five.
  Platform p("", {}, {"--device-expires-in", "1", "--device-interval", "5"});
  zvtest::TempDir home;
  auto started = std::chrono::steady_clock::now();
  auto r = zvtest::RunProgram(ZV_BINARY, withoutToken(p, home, {"login", "--device", "--no-browser"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: timed out waiting for device authorization to be approved\n");
  EXPECT_EQ(r.out, deviceHeader(p, userCode(r.out)) + kFinish + "Timed out\n");
  EXPECT_EQ(polls(p), 1u);
  EXPECT_FALSE(home.read("config/credentials.json"));
}

TEST(LoginDevice, ASignalDuringAPauseEndsTheWait) {
  Platform p;  // a pause of five seconds
  for (int sig : {SIGINT, SIGTERM}) {
    zvtest::TempDir home;
    const size_t before = polls(p);
    auto child =
        zvtest::Child::Start(ZV_BINARY, withoutToken(p, home, {"login", "--device", "--no-browser"}));
    ASSERT_TRUE(child->waitForOutput("Waiting for approval", 20s)) << child->out();
    ASSERT_TRUE(waitForPolls(p, before + 1, 10s));
    std::this_thread::sleep_for(100ms);
    auto started = std::chrono::steady_clock::now();
    child->signal(sig);
    auto r = child->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(r.status, sig == SIGTERM ? 143 : 1) << r.err;
    EXPECT_EQ(r.err, "zv: waiting for approval: cancelled\n");
    EXPECT_TRUE(r.out.ends_with(std::string(kFinish) + "Device authorization failed\n")) << r.out;
    EXPECT_FALSE(home.read("config/credentials.json"));
  }
}

TEST(LoginDevice, TheBrowserIsOfferedThePageWithTheCode) {
  Platform p("", {}, {"--device-interval", "1"});
  zvtest::TempDir home;
  Recorder rec;
  auto child = zvtest::Child::Start(ZV_BINARY,
                                    withoutToken(p, home, {"login", "--device"}).withEnv("PATH", rec.path()));
  ASSERT_TRUE(child->waitForOutput("Waiting for approval", 20s)) << child->out();
  const std::string code = userCode(child->out());
  decide(p, code, false);
  (void)child->wait();
  EXPECT_EQ(rec.opened(5s), p.url() + "/device?user_code=" + code + "\n");
}

// A platform whose device answers the dev platform never gives.
class OddPlatform {
 public:
  OddPlatform(std::string start, int pollStatus, std::string poll) {
    server_.Post("/cli/auth/device", [start](const httplib::Request&, httplib::Response& res) {
      res.set_content(start, "application/json");
    });
    server_.Post("/cli/auth/token", [pollStatus, poll](const httplib::Request&, httplib::Response& res) {
      res.status = pollStatus;
      res.set_content(poll, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~OddPlatform() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(LoginDevice, OddAnswers) {
  struct Case {
    const char* name;
    std::string start;
    int pollStatus;
    std::string poll, out, err;
  } cases[] = {
      {"incomplete start", R"({"device_code":"d0123","verification_uri":"http://h/device"})", 400, "", "",
       "zv: platform returned an incomplete device authorization\n"},
      {"unknown status",
       R"({"device_code":"d0123","user_code":"AB-CD","verification_uri":"http://h/device","interval":1})",
       400, R"({"error":"slow down","status":"slow_down"})",
       "Go to:\n\n    http://h/device\n\nand enter code:\n\n    AB-CD\n\nWaiting for approval\u2026\n" +
           std::string(kFinish) + "Device authorization failed\n",
       "zv: polling for approval: slow down\n"},
  };
  for (const auto& c : cases) {
    OddPlatform odd(c.start, c.pollStatus, c.poll);
    zvtest::TempDir home;
    auto r = zvtest::RunProgram(ZV_BINARY, zvtest::RunOptions()
                                               .withArgs({"login", "--device", "--no-browser"})
                                               .withEnv("ZV_ENDPOINT", odd.url())
                                               .withEnv("ZV_CONFIG_HOME", home.join("config"))
                                               .withoutEnv("ZV_TOKEN")
                                               .withoutEnv("CI")
                                               .withCwd(home.path())
                                               .withTimeout(30s));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out.find("d0123"), std::string::npos) << c.name;
    EXPECT_FALSE(home.read("config/credentials.json")) << c.name;
  }
}

// A relative XDG_CONFIG_HOME would put the token into the working tree (which
// a deploy packs): it is ignored. A relative ZV_CONFIG_HOME is refused.
TEST(LoginPaste, RelativeConfigurationDirectories) {
  Platform p;
  zvtest::TempDir home;
  home.mkdir("work");
  auto o = withoutToken(p, home, {"login"}).withStdin(std::string(kToken) + "\n").withCwd(home.join("work"));
  o.env.erase("ZV_CONFIG_HOME");
  o.withoutEnv("ZV_CONFIG_HOME").withEnv("XDG_CONFIG_HOME", ".").withEnv("HOME", home.join("user"));
  auto r = zvtest::RunProgram(ZV_BINARY, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Token saved for " + p.url() + " (" +
                              home.join("user/.config/zv/credentials.json") + ")\n"))
      << r.out;
  EXPECT_EQ(home.read("user/.config/zv/credentials.json").value_or(""), credentialsFor(p.url(), kToken));
  EXPECT_FALSE(std::filesystem::exists(home.join("work/zv"))) << "the token went into the working tree";

  auto refused = zvtest::RunProgram(ZV_BINARY, withoutToken(p, home, {"login"})
                                                   .withStdin(std::string(kToken) + "\n")
                                                   .withEnv("ZV_CONFIG_HOME", "cfg"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zv: cannot save a token for " + p.url() +
                ": the credential store is unreadable ($ZV_CONFIG_HOME is \"cfg\", a relative path: "
                "set it to an absolute directory, or unset it) \u2014 fix it, then run `zv login` "
                "again\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(std::filesystem::exists(home.join("cfg")));
}

// A store that cannot be read is named (where and why) before anything is
// asked, for the paste and the device flow; the file stays as it was.
TEST(LoginPaste, AnUnreadableStoreIsNamedBeforeAnythingIsAsked) {
  Platform p;
  zvtest::TempDir home;
  home.mkdir("config/credentials.json");
  for (const Lines& args : {Lines{"login"}, Lines{"login", "--device", "--no-browser"}}) {
    auto r = zvtest::RunProgram(ZV_BINARY, withoutToken(p, home, args).withStdin(std::string(kToken) + "\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zv: cannot save a token for " + p.url() +
                         ": the credential store is unreadable (read " +
                         home.join("config/credentials.json") +
                         ": Is a directory) \u2014 fix it, then run `zv login` again\n");
  }
  EXPECT_EQ(p.requestLines(), Lines{});
  EXPECT_TRUE(std::filesystem::is_directory(home.join("config/credentials.json")));
}

// A token typed after `zv login` is refused without being repeated.
TEST(LoginPaste, ATokenAsAnArgumentIsNotEchoed) {
  Platform p;
  zvtest::TempDir home;
  auto r = zvtest::RunProgram(ZV_BINARY, withoutToken(p, home, {"login", kToken}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: unexpected argument for \"zv login\" (not shown: it looks like an API token)\n");
  EXPECT_FALSE(home.read("config/credentials.json"));
}

// A redirect of either device request to another origin (the same platform
// under its other loopback name) is not followed: the device code stays home.
TEST(LoginDevice, RedirectsToAnotherOriginAreNotFollowed) {
  struct Case {
    const char* route;
    std::string during;  // the step the refusal names
    size_t polls;
  } cases[] = {
      {"/cli/auth/device", "starting device authorization", 0},
      {"/cli/auth/token", "polling for approval", 1},
  };
  for (const auto& c : cases) {
    Platform p("", {std::string("redirect,route=") + c.route + ",times=1"}, {"--device-interval", "1"});
    zvtest::TempDir home;
    auto r = zvtest::RunProgram(ZV_BINARY, withoutToken(p, home, {"login", "--device", "--no-browser"}));
    EXPECT_EQ(r.status, 1) << c.route;
    const std::string local = "http://localhost" + p.url().substr(p.url().rfind(':'));
    EXPECT_EQ(r.err, "zv: " + c.during + ": could not reach " + local +
                         ": the device login was redirected away from " + p.url() +
                         "; zv follows it only within that origin\n")
        << c.route;
    EXPECT_EQ(polls(p), c.polls) << c.route << ": the redirected request arrived after all";
    EXPECT_FALSE(home.read("config/credentials.json")) << c.route;
  }
}

// A hostile platform: the page with the code carries a blank and an escape
// sequence (the browser is not handed it), the approved token a line break
// (it is not stored).
TEST(LoginDevice, AHostilePlatformsPageAndTokenAreRefused) {
  Platform p("", {"hostile,route=/cli/auth/*"}, {"--device-interval", "1"});
  zvtest::TempDir home;
  Recorder rec;
  auto child = zvtest::Child::Start(ZV_BINARY,
                                    withoutToken(p, home, {"login", "--device"}).withEnv("PATH", rec.path()));
  ASSERT_TRUE(child->waitForOutput("Waiting for approval", 20s)) << child->out();
  const std::string code = userCode(child->out());
  ASSERT_FALSE(code.empty()) << child->out();
  decide(p, code, true);
  auto r = child->wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: the platform sent a token that holds control characters; it was not stored\n");
  EXPECT_EQ(r.out,
            fmt::format("Go to:\n\n    {}/device\n\nand enter code:\n\n    {}\n\n(couldn't open a browser: "
                        "the address is not a plain http(s) URL)\nWaiting for approval\u2026\n{}Device "
                        "authorization failed\n",
                        p.url(), code, kFinish));
  EXPECT_EQ(rec.opened(500ms), "");
  EXPECT_FALSE(home.read("config/credentials.json"));
}

}  // namespace
