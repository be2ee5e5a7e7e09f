// Signals while `zv deploy` packs a build context: a real SIGINT or SIGTERM
// sent to zv on a pseudo-terminal while the spinner shows the packing label
// ends the run with the "cancelled" message (never the context's own words)
// and status 1 after SIGINT, 143 after SIGTERM.
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// A context big enough that packing it takes a while: many files of bytes that
// do not compress, so every one of them costs the compressor real work.
class PackingInterrupt : public testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zvtest::TempDir();
    dir_->write("compose.yaml", "name: big\nservices:\n  big:\n    build: ./big\n");
    dir_->write("big/Dockerfile", "FROM scratch\n");
    uint64_t x = 0x9E3779B97F4A7C15ull;
    std::string chunk(256 * 1024, '\0');
    for (int f = 0; f < 1024; ++f) {
      for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (int b = 0; b < 8; ++b) chunk[i + static_cast<size_t>(b)] = static_cast<char>(x >> (8 * b));
      }
      std::ofstream(dir_->join("big/f" + std::to_string(f)), std::ios::binary) << chunk;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static zvtest::TempDir* dir_;
};

zvtest::TempDir* PackingInterrupt::dir_ = nullptr;

std::string crlfToLf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

TEST_P(PackingInterrupt, EndsCancelled) {
  const int sig = GetParam();
  auto opts = zvtest::RunOptions()
                  .withArgs({"deploy", "--dry-run", "--app", "big"})
                  .withCwd(dir_->path())
                  .withEnv("HOME", dir_->path())
                  .withEnv("ZV_CONFIG_HOME", dir_->join("cfg"))
                  .withEnv("TERM", "xterm")
                  .withoutEnv("ZV_ENDPOINT")
                  .withoutEnv("ZV_TOKEN")
                  .withoutEnv("COMPOSE_PROFILES")
                  .withoutEnv("CI")
                  .withTimeout(120s);
  auto pty = zvtest::PtyChild::Start(ZV_BINARY, opts);
  ASSERT_TRUE(pty->waitForOutput("Packing big  (1/1)", 60s)) << pty->output();
  pty->signal(sig);
  auto r = pty->wait();
  ASSERT_FALSE(r.timedOut);
  EXPECT_FALSE(r.signaled) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, sig == SIGTERM ? 143 : 1) << r.out;
  const std::string out = crlfToLf(r.out);
  EXPECT_EQ(out.find("dry-run: packaged"), std::string::npos) << "the signal came after packing: " << out;
  EXPECT_EQ(out.find("context canceled"), std::string::npos) << out;
  // The last line is the entry's: "zv: " and the explained cancellation, with
  // whatever context words the packer put around it.
  const std::string last = out.substr(out.rfind("zv: "));
  EXPECT_TRUE(std::regex_match(last, std::regex("zv: (.*: )?cancelled\n"))) << testing::PrintToString(last);
}

INSTANTIATE_TEST_SUITE_P(Signals, PackingInterrupt, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGINT ? "Sigint" : "Sigterm");
                         });

}  // namespace
