// A zv-devplatform child for end-to-end tests, and zv runs pointed at it with a
// home of their own, away from the user's files. Tests read back what the
// platform recorded (the requests it got, the state it holds) through its
// admin routes.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "tests/support/process.h"

namespace zve2e {

inline constexpr const char* kToken = "zvt_e2e_0123456789abcdef";
// The label the dev platform gives the seeded token, which kToken is.
inline constexpr const char* kTokenLabel = "devplatform";

// One request the platform received, as its admin route lists it.
struct Request {
  std::string method;
  std::string target;      // raw path and query
  std::string tokenLabel;  // "" when no known token came with it
  std::string accept;
  std::string fault;  // kind of the injected fault that answered it, "" when none
};

// The dev platform on a free loopback port, with the seeded account or a state file.
class Platform {
 public:
  explicit Platform(const std::string& state = "", const std::vector<std::string>& faults = {},
                    const std::vector<std::string>& extraArgs = {}) {
    using namespace std::chrono_literals;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!state.empty()) {
      args.push_back("--state");
      args.push_back(dir_.write("state.json", state));
    }
    for (const auto& f : faults) {
      args.push_back("--fault");
      args.push_back(f);
    }
    child_ = zvtest::Child::Start(
        ZV_DEVPLATFORM_BINARY, zvtest::RunOptions().withArgs(args).withEnv("ZV_DEVPLATFORM_TOKEN", kToken));
    if (!child_->waitForOutput(std::string(kToken) + "\n", 20s)) return;
    std::string out = child_->out();
    url_ = out.substr(0, out.find('\n'));
  }
  ~Platform() {
    child_->signal(SIGTERM);
    child_->wait();
  }
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  const std::string& url() const { return url_; }

  // The requests received so far (admin routes aside), oldest first.
  std::vector<Request> requests() const;
  // "METHOD target" of each request received so far.
  std::vector<std::string> requestLines() const;
  // The state the platform holds now, in the form of its state file (callers
  // include <nlohmann/json.hpp> to read it).
  nlohmann::json state() const;
  // POSTs a JSON body to an admin route; false (and a test failure) when it is refused.
  bool adminPost(const std::string& path, const std::string& jsonBody) const;
  // Gives every organization credit, so that uploads are not refused for it.
  void creditAll() const;

 private:
  // GET of an admin route, decoded; a failure fails the test.
  nlohmann::json admin(const std::string& path) const;

  zvtest::TempDir dir_;
  std::unique_ptr<zvtest::Child> child_;
  std::string url_;
};

// Options for a zv run against the platform with `home` as its home and working directory.
inline zvtest::RunOptions zvOptions(const Platform& p, const zvtest::TempDir& home, std::vector<std::string> args) {
  using namespace std::chrono_literals;
  return zvtest::RunOptions()
      .withArgs(std::move(args))
      .withEnv("ZV_TOKEN", kToken)
      .withEnv("ZV_ENDPOINT", p.url())
      .withEnv("ZV_CONFIG_HOME", home.join("config"))
      .withEnv("XDG_CONFIG_HOME", home.join("xdg"))
      .withEnv("ZV_CACHE_HOME", home.join("cache"))
      .withoutEnv("NO_COLOR")
      .withoutEnv("CI")
      .withCwd(home.path())
      .withTimeout(30s);
}

// Every request the platform received came with the seeded token and asked for JSON.
inline void expectSeededTokenAndJSON(const Platform& p) {
  for (const auto& r : p.requests()) {
    EXPECT_EQ(r.tokenLabel, kTokenLabel) << r.method << " " << r.target;
    EXPECT_EQ(r.accept, "application/json") << r.method << " " << r.target;
  }
}

inline zvtest::RunResult runZv(const Platform& p, std::vector<std::string> args) {
  zvtest::TempDir home;
  return zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, std::move(args)));
}

}  // namespace zve2e
