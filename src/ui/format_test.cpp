#include "ui/format.h"

#include <chrono>

#include <gtest/gtest.h>

namespace zv::ui {
namespace {

using namespace std::chrono_literals;

TEST(HumanBytes, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // the unit changes only when the whole quotient reaches 1024
      {1048576, "1.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {int64_t{3} << 29, "1.5 GiB"},
      {int64_t{1} << 40, "1.0 TiB"},
      {int64_t{1} << 50, "1.0 PiB"},
      {int64_t{1} << 60, "1.0 EiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(Plural, Table) {
  EXPECT_EQ(plural(0, "build context"), "0 build contexts");
  EXPECT_EQ(plural(1, "build context"), "1 build context");
  EXPECT_EQ(plural(2, "key"), "2 keys");
  EXPECT_EQ(plural(3, "key"), "3 keys");
}

TEST(PackedTime, RoundsToATenthOfASecond) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {40ms, "0s"},
      {49999999ns, "0s"},
      {50ms, "100ms"},
      {149ms, "100ms"},
      {900ms, "900ms"},
      {949ms, "900ms"},
      {950ms, "1s"},
      {1250ms, "1.3s"},
      {1200ms, "1.2s"},
      {59940ms, "59.9s"},
      {59960ms, "1m0s"},
      {123400ms, "2m3.4s"},
      {3600s, "1h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(packedTime(c.d), c.want) << c.d.count();
}

TEST(EndpointText, RedactsThePasswordAndEscapesControls) {
  struct Case {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"https://api.zarvo.com", "https://api.zarvo.com"},
      {"http://ada:s3cr3t@127.0.0.1:9", "http://ada:xxxxx@127.0.0.1:9"},
      {"https://h\x1b[2J.example", "https://h\\x1b[2J.example"},
      {"https://h.example\r\nfake: line", "https://h.example\\r\\nfake: line"},
      {"https://u:p\x1b@h.example", "https://u:xxxxx@h.example"},
      {"https://caf\u00e9.example", "https://caf\u00e9.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointText(c.endpoint), c.want) << c.endpoint;
}

}  // namespace
}  // namespace zv::ui
