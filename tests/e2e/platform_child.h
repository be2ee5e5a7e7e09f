// A zv-devplatform child for end-to-end tests, and zv runs pointed at it with a
// home of their own, away from the user's files.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zve2e {

inline constexpr const char* kToken = "zvt_e2e_0123456789abcdef";

// The dev platform on a free loopback port, with the seeded account or a state file.
class Platform {
 public:
  explicit Platform(const std::string& state = "", const std::vector<std::string>& faults = {}) {
    using namespace std::chrono_literals;
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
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

 private:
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
      .withoutEnv("NO_COLOR")
      .withoutEnv("CI")
      .withCwd(home.path())
      .withTimeout(30s);
}

inline zvtest::RunResult runZv(const Platform& p, std::vector<std::string> args) {
  zvtest::TempDir home;
  return zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, std::move(args)));
}

}  // namespace zve2e
