#include "cli/login.h"

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/terminal.h"
#include "cli/prompt.h"
#include "cli/root.h"
#include "tests/support/process.h"
#include "zvclient/client/test_server.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;
using zvclient::client::testing::FakePlatform;

struct LabelCase {
  const char* name;
  std::string host;
  std::string label;
};

class LabelForHost : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelForHost, Label) { EXPECT_EQ(labelForHost(GetParam().host), GetParam().label); }

const std::string k130(130, 'h');
const std::string kHex12 = "0123456789ab";
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LabelForHost,
    ::testing::Values(LabelCase{"FirstLabelOfTheName", "Build-Box.local", "Build-Box (zv)"},
                      LabelCase{"NoDot", "laptop", "laptop (zv)"}, LabelCase{"Localhost", "localhost", ""},
                      LabelCase{"LocalhostUpperCase", "LOCALHOST", ""},
                      LabelCase{"LocalhostWithDomain", "LocalHost.localdomain", ""},
                      LabelCase{"ContainerId12", kHex12, ""}, LabelCase{"ContainerId64", kHex64, ""},
                      LabelCase{"ContainerId12WithUpperCase", "0123456789aB", "0123456789aB (zv)"},
                      LabelCase{"ContainerIdOfOtherLength", "0123456789abc", "0123456789abc (zv)"},
                      LabelCase{"LongNameIsCut", k130, std::string(115, 'h') + " (zv)"},
                      LabelCase{"ExactlyAtTheLimit", std::string(115, 'h'), std::string(115, 'h') + " (zv)"},
                      LabelCase{"CutCountsCodePoints", repeat("\u00e9", 130),
                                repeat("\u00e9", 115) + " (zv)"},
                      LabelCase{"InvalidBytesInACutLabelReadAsReplacement", repeat("\xff", 120),
                                repeat("\uFFFD", 115) + " (zv)"},
                      LabelCase{"InvalidBytesKeptWhenNotCut", "box\xff", "box\xff (zv)"},
                      LabelCase{"SurroundingBlanks", "  \tmy box \n", "my box (zv)"},
                      LabelCase{"RunsOfWhiteSpaceCollapse", "my \t\u00a0  box.lan", "my box (zv)"},
                      LabelCase{"Empty", "", ""}, LabelCase{"Blanks", " \t ", ""},
                      LabelCase{"LeadingDot", ".local", ""},
                      LabelCase{"ContainerIdAfterTrimming", " " + kHex12 + ".svc", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NamesAMachine, Rules) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"", false},          {"localhost", false},   {"LocalHost", false},      {kHex12, false},
      {kHex64, false},      {"box", true},          {"0123456789aB", true},    {"localhost2", true},
      {" localhost", true}, {"0123456789ag", true}, {"localho\u017ft", false}, {"LOCALHO\u017fT", false}};
  for (const auto& c : cases) EXPECT_EQ(namesAMachine(c.name), c.want) << c.name;
}

TEST(IsContainerID, LowerCaseHexOfTwelveOrSixtyFour) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{kHex12, true},
               {kHex64, true},
               {"0123456789AB", false},
               {"0123456789a", false},
               {"0123456789abc", false},
               {kHex64 + "0", false},
               {kHex64.substr(0, 63), false},
               {"0123456789ag", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isContainerID(c.name), c.want) << c.name;
}

TEST(FormEscape, BlankIsPlusAndEveryOtherByteOutsideTheUnreservedSetIsEncoded) {
  struct Case {
    std::string in, want;
  } cases[] = {{"Build-Box (zv)", "Build-Box+%28zv%29"},
               {"a_b.c~d", "a_b.c~d"},
               {"B\u00fcro", "B%C3%BCro"},
               {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
               {"", ""},
               {"\t\n", "%09%0A"}};
  for (const auto& c : cases) EXPECT_EQ(formEscape(c.in), c.want) << c.in;
}

TEST(TokenPageURL, SlashesAndTheLabelQuery) {
  struct Case {
    std::string endpoint, label, want;
  } cases[] = {
      {"https://api.zarvo.com", "Build-Box (zv)",
       "https://api.zarvo.com/settings/api-tokens?label=Build-Box+%28zv%29"},
      {"https://api.zarvo.com/", "", "https://api.zarvo.com/settings/api-tokens"},
      {"https://api.zarvo.com///", "", "https://api.zarvo.com/settings/api-tokens"},
      {"http://127.0.0.1:8080/base/", "b (zv)",
       "http://127.0.0.1:8080/base/settings/api-tokens?label=b+%28zv%29"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenPageURLFor(c.endpoint, c.label), c.want) << c.endpoint;
}

TEST(TokenPageURL, UsesThisMachinesLabel) {
  EXPECT_EQ(tokenPageURL("https://h.example/"), tokenPageURLFor("https://h.example", suggestedTokenLabel()));
}

TEST(DeviceWait, LimitAndPause) {
  EXPECT_EQ(deviceWaitLimit(3600), 15min);
  EXPECT_EQ(deviceWaitLimit(901), 15min);
  EXPECT_EQ(deviceWaitLimit(900), 15min);
  EXPECT_EQ(deviceWaitLimit(600), 600s);
  EXPECT_EQ(deviceWaitLimit(1), 1s);
  EXPECT_EQ(deviceWaitLimit(0), 15min);
  EXPECT_EQ(deviceWaitLimit(-5), 15min);
  EXPECT_EQ(deviceWaitLimit(INT64_MAX), 15min);
  EXPECT_EQ(devicePollPause(0), 5s);
  EXPECT_EQ(devicePollPause(-1), 5s);
  EXPECT_EQ(devicePollPause(1), 1s);
  EXPECT_EQ(devicePollPause(7), 7s);
  EXPECT_EQ(devicePollPause(INT64_MAX), 15min);
}

// Commands run in-process on a root of their own, with the seams replaced: the
// sleep records its pauses (and may act on the platform), the browser opener
// records what it was asked to open.
class LoginRun : public ::testing::Test {
 protected:
  LoginRun() {
    settings_.hooks.sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Error {
      pauses_.push_back(d);
      remaining_.push_back(ctx.remaining().value_or(0s));
      if (onPause_) return onPause_(ctx);
      return {};
    };
    settings_.hooks.openBrowser = [this](const std::string& url) -> base::Error {
      opened_.push_back(url);
      return {};
    };
  }

  // Runs zv with args on stdin; the command's error (before the entry's rewording).
  base::Error run(std::vector<std::string> args, std::string stdinData = "",
                  const std::function<void(Command&)>& extend = {}) {
    base::StringReader in(std::move(stdinData));
    out_.clear();
    auto root = NewRootCmd(currentBuildStamp(), {&in, &out_, &err_}, settings_);
    if (extend) extend(*root);
    return root->Execute(ctx_, std::move(args)).error();
  }

  std::string credentialFile() const { return dir_.read("cfg/credentials.json").value_or("<none>"); }
  std::string pollTarget() const { return "POST /cli/auth/token"; }
  void answerStart(const std::string& body) { platform_.on("POST /cli/auth/device", 200, body); }
  void answerPoll(int status, const std::string& body) { platform_.on(pollTarget(), status, body); }
  size_t polls() const {
    size_t n = 0;
    for (const auto& r : platform_.requests()) n += r.path == "/cli/auth/token";
    return n;
  }
  std::string startAnswer(int expiresIn = 600, int interval = 7, bool complete = true) const {
    return fmt::format(
        R"({{"device_code":"dc-secret-0123","user_code":"BCDF-GHJK","verification_uri":"{}/device",)"
        R"("verification_uri_complete":"{}","expires_in":{},"interval":{}}})",
        platform_.url(), complete ? platform_.url() + "/device?user_code=BCDF-GHJK" : "", expiresIn,
        interval);
  }
  std::string deviceHeader() const {
    return fmt::format(
        "Go to:\n\n    {}/device\n\nand enter code:\n\n    BCDF-GHJK\n\nWaiting for approval\u2026\n",
        platform_.url());
  }

  zvtest::TempDir dir_;
  zvtest::ScopedCwd cwd_{dir_.path()};
  zvtest::ScopedEnv endpointEnv_{"ZV_ENDPOINT", std::nullopt};
  zvtest::ScopedEnv tokenEnv_{"ZV_TOKEN", std::nullopt};
  zvtest::ScopedEnv ci_{"CI", std::nullopt};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  FakePlatform platform_;
  Settings settings_;
  base::StringWriter out_, err_;
  std::pair<base::Context, base::CancelFunc> root_ = base::Context::WithCancel(base::Context::Background());
  base::Context& ctx_ = root_.first;
  std::vector<std::chrono::nanoseconds> pauses_;
  std::vector<base::Clock::duration> remaining_;
  std::function<base::Error(const base::Context&)> onPause_;
  std::vector<std::string> opened_;
};

const char* const kFinish = "[Z\u283FV] ";

TEST_F(LoginRun, PastedTokenFromAPipeIsTrimmedSavedAndNeverShown) {
  const std::string endpoint = "https://API.example.com//";
  EXPECT_EQ(run({"login", "--endpoint", endpoint}, "  zvt_pasted_secret \t\nsecond line\n"), base::Error());
  EXPECT_EQ(out_.str(), "Create an API token at:\n\n    " + tokenPageURL(endpoint) +
                            "\n\nPaste your token: \nToken saved for https://API.example.com// (" +
                            dir_.join("cfg/credentials.json") + ")\n");
  EXPECT_EQ(credentialFile(),
            "{\n  \"tokens\": {\n    \"https://api.example.com\": \"zvt_pasted_secret\"\n  }\n}\n");
  EXPECT_TRUE(opened_.empty()) << "a pipe is not a console: no browser";
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(LoginRun, PasteFailuresStoreNothing) {
  struct Case {
    const char* name;
    std::string input;
    base::Error is;
    std::string message;
  } cases[] = {
      {"empty line", "\nzvt_second\n", {}, "no token entered"},
      {"blank line", " \t \r\n", {}, "no token entered"},
      {"empty input", "", base::ErrEndOfInput, "EOF"},
  };
  for (const auto& c : cases) {
    base::Error err = run({"login", "--endpoint", "https://h.example"}, c.input);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
    if (c.is) {
      EXPECT_TRUE(base::is(err, c.is)) << c.name;
    }
    EXPECT_TRUE(out_.str().ends_with("Paste your token: \n")) << c.name << ": " << out_.str();
    EXPECT_EQ(credentialFile(), "<none>") << c.name;
  }
}

TEST_F(LoginRun, ALastLineWithoutALineFeedIsAToken) {
  EXPECT_EQ(run({"login", "--endpoint", "https://h.example"}, "zvt_nolf"), base::Error());
  EXPECT_EQ(credentialFile(), "{\n  \"tokens\": {\n    \"https://h.example\": \"zvt_nolf\"\n  }\n}\n");
}

// The token is read through the shared answer reader, so the answer piped in
// after it is still there for the next question (as zv deploy asks one).
TEST_F(LoginRun, LinesAfterThePastedTokenReachTheNextQuestion) {
  std::string token;
  bool yes = false;
  auto extend = [&](Command& root) {
    auto cmd = std::make_unique<Command>("asker", "token, then a question");
    cmd->Run = [&](Command& self, const std::vector<std::string>&) -> base::Status {
      ZV_ASSIGN_OR_RETURN(token, promptForToken(self, settings_, settings_.endpoint, true));
      ZV_ASSIGN_OR_RETURN(yes, confirm(self, settings_, "Create it?"));
      return {};
    };
    root.AddCommand(std::move(cmd));
  };
  EXPECT_EQ(run({"asker"}, "TOKEN\nn\n", extend), base::Error());
  EXPECT_EQ(token, "TOKEN");
  EXPECT_FALSE(yes) << "the \"n\" after the token was lost";
  EXPECT_TRUE(out_.str().ends_with("Paste your token: \nCreate it? [Y/n] ")) << out_.str();
}

TEST_F(LoginRun, ABrokenCredentialFileIsNotOverwritten) {
  const std::string broken = "{\"tokens\": {\"https://h.example\": ";
  dir_.write("cfg/credentials.json", broken, 0600);
  base::Error err = run({"login", "--endpoint", "https://other.example"}, "zvt_new\n");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with(
      "cannot save a token for https://other.example: the credential store is unreadable (parse " +
      dir_.join("cfg/credentials.json") + ": "))
      << err.message();
  EXPECT_EQ(err.message().find("zvt_new"), std::string::npos);
  EXPECT_EQ(out_.str(), "") << "nothing is asked for a token that could not be saved";
  EXPECT_EQ(credentialFile(), broken);
}

TEST_F(LoginRun, SavingKeepsTheOtherEndpoints) {
  dir_.write("cfg/credentials.json", "{\"tokens\":{\"https://a.example\":\"tok-a\"}}", 0600);
  EXPECT_EQ(run({"login", "--endpoint", "https://b.example/"}, "tok-b\n"), base::Error());
  EXPECT_EQ(credentialFile(),
            "{\n  \"tokens\": {\n    \"https://a.example\": \"tok-a\",\n    \"https://b.example\": "
            "\"tok-b\"\n  }\n}\n");
}

TEST_F(LoginRun, DeviceFlowApprovedAfterTwoPendingPolls) {
  answerStart(startAnswer(600, 7));
  answerPoll(400, R"({"error":"waiting","status":"pending"})");
  onPause_ = [this](const base::Context&) -> base::Error {
    if (pauses_.size() == 2) answerPoll(200, R"({"token":"zvt_device_secret","label":"zv on box"})");
    return {};
  };
  EXPECT_EQ(run({"login", "--device", "--endpoint", platform_.url()}), base::Error());
  EXPECT_EQ(polls(), 3u);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::nanoseconds>{7s, 7s}));
  EXPECT_EQ(out_.str(), deviceHeader() + kFinish + "Approved\nToken saved for " + platform_.url() + " (" +
                            dir_.join("cfg/credentials.json") + ")\n");
  EXPECT_EQ(credentialFile(),
            "{\n  \"tokens\": {\n    \"" + platform_.url() + "\": \"zvt_device_secret\"\n  }\n}\n");
  EXPECT_EQ(opened_, std::vector<std::string>{platform_.url() + "/device?user_code=BCDF-GHJK"});
  // The start carried the client name and the host; no request carried a token.
  auto reqs = platform_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(reqs[0].body.starts_with(R"({"client":"zv","host":)")) << reqs[0].body;
  for (const auto& r : reqs) EXPECT_FALSE(r.has("Authorization")) << r.target;
  EXPECT_EQ(reqs[1].body, R"({"device_code":"dc-secret-0123"})");
  EXPECT_EQ(out_.str().find("dc-secret-0123"), std::string::npos);
}

TEST_F(LoginRun, DeviceFlowWaitLimitAndDefaultPause) {
  struct Case {
    int expiresIn, interval;
    std::chrono::seconds limit, pause;
  } cases[] = {{3600, 0, 15min, 5s}, {0, -1, 15min, 5s}, {120, 2, 120s, 2s}};
  for (const auto& c : cases) {
    pauses_.clear();
    remaining_.clear();
    answerStart(startAnswer(c.expiresIn, c.interval));
    answerPoll(400, R"({"status":"pending"})");
    onPause_ = [this](const base::Context&) -> base::Error {
      answerPoll(400, R"({"status":"denied"})");
      return {};
    };
    base::Error err = run({"login", "--device", "--no-browser", "--endpoint", platform_.url()});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "device authorization was denied");
    ASSERT_EQ(pauses_.size(), 1u) << c.expiresIn;
    EXPECT_EQ(pauses_[0], c.pause) << c.expiresIn;
    EXPECT_LE(remaining_[0], c.limit) << c.expiresIn;
    EXPECT_GT(remaining_[0], c.limit - 30s) << c.expiresIn;
  }
}

// Each way the wait can end without a token: the spinner's summary, the error,
// and nothing stored.
struct DeviceEndCase {
  const char* name;
  int status;
  std::string body;
  std::string summary;
  std::string message;
};

class DeviceEnds : public LoginRun, public ::testing::WithParamInterface<DeviceEndCase> {};

TEST_P(DeviceEnds, WithTheirSummaryAndNothingStored) {
  const auto& c = GetParam();
  answerStart(startAnswer());
  answerPoll(c.status, c.body);
  base::Error err = run({"login", "--device", "--no-browser", "--endpoint", platform_.url()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), c.message);
  EXPECT_EQ(out_.str(), deviceHeader() + kFinish + c.summary + "\n");
  EXPECT_EQ(credentialFile(), "<none>");
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(pauses_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceEnds,
    ::testing::Values(
        DeviceEndCase{"Denied", 400, R"({"error":"no","status":"denied"})", "Denied",
                      "device authorization was denied"},
        DeviceEndCase{"Expired", 400, R"({"status":"expired"})", "Expired",
                      "device authorization expired before it was approved; run `zv login --device` again"},
        // Only the three statuses are recognised: any other is a refusal of the poll.
        DeviceEndCase{"UnknownStatus", 400, R"({"error":"slow down","status":"slow_down"})",
                      "Device authorization failed", "polling for approval: slow down"},
        DeviceEndCase{"ServerError", 500, "", "Device authorization failed",
                      "polling for approval: Internal Server Error (HTTP 500)"},
        DeviceEndCase{"ApprovedWithoutAToken", 200, R"({"token":"","label":"x"})",
                      "Device authorization failed",
                      "polling for approval: the platform approved the login but sent no token"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginRun, DeviceStartFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {"refused", 503, R"({"error":"device login is off"})",
       "starting device authorization: device login is off"},
      {"no device code", 200, R"({"user_code":"A","verification_uri":"https://h/d"})",
       "platform returned an incomplete device authorization"},
      {"no user code", 200, R"({"device_code":"d","verification_uri":"https://h/d"})",
       "platform returned an incomplete device authorization"},
      {"no page", 200, R"({"device_code":"d","user_code":"A"})",
       "platform returned an incomplete device authorization"},
  };
  for (const auto& c : cases) {
    platform_.on("POST /cli/auth/device", c.status, c.body);
    base::Error err = run({"login", "--device", "--endpoint", platform_.url()});
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;
    EXPECT_EQ(polls(), 0u) << c.name;
    EXPECT_EQ(credentialFile(), "<none>") << c.name;
  }
}

TEST_F(LoginRun, DeviceWaitLimitEndsAPause) {
  answerStart(startAnswer(1, 5));
  answerPoll(400, R"({"status":"pending"})");
  settings_.hooks.sleep = base::sleep;  // the real pause, cut short by the one-second limit
  auto started = base::Clock::now();
  base::Error err = run({"login", "--device", "--no-browser", "--endpoint", platform_.url()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "timed out waiting for device authorization to be approved");
  EXPECT_LT(base::Clock::now() - started, 4s);
  EXPECT_EQ(out_.str(), deviceHeader() + kFinish + "Timed out\n");
  EXPECT_EQ(credentialFile(), "<none>");
}

TEST_F(LoginRun, DeviceWaitLimitEndsAPoll) {
  answerStart(startAnswer(1, 5));
  zvclient::client::testing::Answer slow;
  slow.status = 400;
  slow.stream = [](httplib::DataSink&) { std::this_thread::sleep_for(1500ms); };
  platform_.on(pollTarget(), slow);
  auto started = base::Clock::now();
  base::Error err = run({"login", "--device", "--no-browser", "--endpoint", platform_.url()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "timed out waiting for device authorization to be approved");
  EXPECT_LT(base::Clock::now() - started, 1400ms) << "the poll outlived the wait limit";
  EXPECT_EQ(out_.str(), deviceHeader() + kFinish + "Timed out\n");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(LoginRun, DeviceCancelledDuringAPoll) {
  answerStart(startAnswer());
  zvclient::client::testing::Answer slow;
  slow.status = 400;
  slow.stream = [](httplib::DataSink&) { std::this_thread::sleep_for(1500ms); };
  platform_.on(pollTarget(), slow);
  std::thread canceller([this] {
    std::this_thread::sleep_for(300ms);
    root_.second();
  });
  base::Error err = run({"login", "--device", "--no-browser", "--endpoint", platform_.url()});
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("polling for approval: ")) << err.message();
  EXPECT_TRUE(base::is(err, base::Canceled)) << err.message();
  EXPECT_EQ(out_.str(), deviceHeader() + kFinish + "Device authorization failed\n");
  EXPECT_EQ(credentialFile(), "<none>");
}

TEST_F(LoginRun, DeviceCancelledDuringAPause) {
  answerStart(startAnswer());
  answerPoll(400, R"({"status":"pending"})");
  onPause_ = [this](const base::Context& ctx) -> base::Error {
    root_.second();
    return base::sleep(ctx, 1h);
  };
  base::Error err = run({"login", "--device", "--no-browser", "--endpoint", platform_.url()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "waiting for approval: context canceled");
  EXPECT_TRUE(base::is(err, base::Canceled));
  EXPECT_EQ(out_.str(), deviceHeader() + kFinish + "Device authorization failed\n");
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(credentialFile(), "<none>");
}

TEST_F(LoginRun, NoBrowserFromTheOptionOrTheProjectFile) {
  struct Case {
    const char* name;
    std::string project;  // .zv.yml, "" for none
    std::vector<std::string> flags;
    bool opens;
  } cases[] = {
      {"default", "", {}, true},
      {"option", "", {"--no-browser"}, false},
      {"project file", "no-browser: true\n", {}, false},
      {"project file false", "no-browser: false\n", {}, true},
      {"option overrides the project file", "no-browser: true\n", {"--no-browser=false"}, true},
  };
  for (const auto& c : cases) {
    opened_.clear();
    if (c.project.empty()) {
      std::remove(dir_.join(".zv.yml").c_str());
    } else {
      dir_.write(".zv.yml", c.project);
    }
    answerStart(startAnswer());
    answerPoll(400, R"({"status":"denied"})");
    std::vector<std::string> args = {"login", "--device", "--endpoint", platform_.url()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    base::Error err = run(args);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(opened_.size(), c.opens ? 1u : 0u) << c.name;
  }
}

TEST_F(LoginRun, DeviceFlowOpensThePageWhenThereIsNoCompleteOne) {
  answerStart(startAnswer(600, 7, false));
  answerPoll(400, R"({"status":"denied"})");
  settings_.hooks.openBrowser = [this](const std::string& url) -> base::Error {
    opened_.push_back(url);
    return base::newError("no display");
  };
  ASSERT_TRUE(run({"login", "--device", "--endpoint", platform_.url()}));
  EXPECT_EQ(opened_, std::vector<std::string>{platform_.url() + "/device"});
  EXPECT_EQ(out_.str(),
            fmt::format("Go to:\n\n    {}/device\n\nand enter code:\n\n    BCDF-GHJK\n\n"
                        "(couldn't open a browser: no display)\nWaiting for approval\u2026\n{}Denied\n",
                        platform_.url(), kFinish));
}

TEST_F(LoginRun, PlatformTextIsShownNotObeyed) {
  platform_.on(
      "POST /cli/auth/device", 200,
      R"({"device_code":"d","user_code":"AB\u001b[2J","verification_uri":"https://h.example/\u001b]8;;x"})");
  answerPoll(400, R"({"status":"denied"})");
  ASSERT_TRUE(run({"login", "--device", "--no-browser", "--endpoint", platform_.url()}));
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("AB\\x1b[2J"), std::string::npos) << out_.str();
}

TEST_F(LoginRun, LoginTakesNoArguments) {
  base::Error err = run({"login", "extra"});
  ASSERT_TRUE(err);
  EXPECT_EQ(credentialFile(), "<none>");
}

// A store that cannot be read is found before anything is asked or approved,
// and the refusal says where and why, for the paste and the device flow alike.
TEST_F(LoginRun, AnUnreadableStoreIsSaidBeforeAnythingIsAsked) {
  const std::string file = dir_.join("cfg/credentials.json");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"directory", [&] { dir_.mkdir("cfg/credentials.json"); }, "read " + file + ": Is a directory)"},
      {"too large", [&] { dir_.write("cfg/credentials.json", std::string((1 << 20) + 1, '{'), 0600); },
       "read " + file + ": larger than 1048576 bytes)"},
      {"corrupt", [&] { dir_.write("cfg/credentials.json", "{\"tokens\": [", 0600); },
       "parse " + file +
           ": parse error at line 1, column 13: syntax error while parsing value - unexpected "
           "end of input; expected '[', '{', or a literal)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.join("cfg"));
    c.make();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"login", "--endpoint", platform_.url()},
          {"login", "--device", "--endpoint", platform_.url()}}) {
      base::Error err = run(args, "zvt_pasted\n");
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), "cannot save a token for " + platform_.url() +
                                   ": the credential store is unreadable (" + c.why +
                                   " \u2014 fix it, then run `zv login` again")
          << c.name;
      EXPECT_EQ(out_.str(), "") << c.name;
    }
  }
  EXPECT_EQ(platform_.count(), 0u);
}

// A token the platform sends with control characters or a blank would break
// every later command once stored (or reach the terminal): it is not stored.
TEST_F(LoginRun, ADeviceTokenWithControlsOrBlanksIsNotStored) {
  struct Case {
    std::string token, flaw;
  } cases[] = {
      {"zvt_a\\nb", "control characters"},
      {"zvt_\\u001b[31mred", "control characters"},
      {"zvt_\\u0085x", "control characters"},
      {"zvt_a b", "white space"},
  };
  for (const auto& c : cases) {
    answerStart(startAnswer());
    answerPoll(200, R"({"token":")" + c.token + R"(","label":"zv on box"})");
    base::Error err = run({"login", "--device", "--no-browser", "--endpoint", platform_.url()});
    ASSERT_TRUE(err) << c.token;
    EXPECT_EQ(err.message(), "the platform sent a token that holds " + c.flaw + "; it was not stored");
    EXPECT_EQ(out_.str(), deviceHeader() + kFinish + "Device authorization failed\n") << c.token;
    EXPECT_EQ(credentialFile(), "<none>") << c.token;
  }
}

// The browser is handed only an http(s) URL without control characters or
// blanks; the page is still shown (escaped) for the user to open.
TEST_F(LoginRun, TheBrowserGetsOnlyAPlainHTTPURL) {
  struct Case {
    std::string complete;  // verification_uri_complete, JSON-escaped
    bool opens;
  } cases[] = {
      {"https://h.example/device?code=AB", true},
      {"http://127.0.0.1:9/device", true},
      {"https://h.example/device?code=AB CD", false},
      {"https://h.example/device\\u001b]8;;x", false},
      {"https://h.example/device\\nInjected: 1", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
  };
  for (const auto& c : cases) {
    opened_.clear();
    answerStart(R"({"device_code":"d","user_code":"AB","verification_uri":"https://h.example/device",)"
                R"("verification_uri_complete":")" +
                c.complete + R"("})");
    answerPoll(400, R"({"status":"denied"})");
    ASSERT_TRUE(run({"login", "--device", "--endpoint", platform_.url()})) << c.complete;
    EXPECT_EQ(opened_.size(), c.opens ? 1u : 0u) << c.complete;
    EXPECT_EQ(out_.str().find("(couldn't open a browser: the address is not a plain http(s) URL)\n") !=
                  std::string::npos,
              !c.opens)
        << c.complete << ": " << out_.str();
  }
  for (const char* url : {"https://a.example/x", "http://localhost:8080/p?q=1"})
    EXPECT_EQ(checkBrowserURL(url), base::Error()) << url;
  for (const char* url :
       {"", "https://a.example/x y", "https://a.example/\t", "ftp://a.example/", "a.example"})
    EXPECT_TRUE(checkBrowserURL(url)) << url;
}

}  // namespace
}  // namespace zv::cli
