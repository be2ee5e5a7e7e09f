#include <gtest/gtest.h>

#include "base/text.h"

namespace base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct DurationCase {
  nanoseconds d;
  const char* want;
};

class DurationTextTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTextTest, Formats) { EXPECT_EQ(durationText(GetParam().d), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, DurationTextTest,
                         testing::Values(DurationCase{0ns, "0s"}, DurationCase{1ns, "1ns"},
                                         DurationCase{1100ns, "1.1\xc2\xb5s"}, DurationCase{100ms, "100ms"},
                                         DurationCase{900ms, "900ms"}, DurationCase{2200us, "2.2ms"},
                                         DurationCase{1s, "1s"}, DurationCase{1200ms, "1.2s"},
                                         DurationCase{59900ms, "59.9s"}, DurationCase{60s, "1m0s"},
                                         DurationCase{123400ms, "2m3.4s"}, DurationCase{45s, "45s"},
                                         DurationCase{120s, "2m0s"}, DurationCase{3600s, "1h0m0s"},
                                         DurationCase{3605s, "1h0m5s"}, DurationCase{-1500ms, "-1.5s"},
                                         DurationCase{100h + 1ns, "100h0m0.000000001s"}));

struct RoundCase {
  nanoseconds d, m, want;
};

class RoundDurationTest : public testing::TestWithParam<RoundCase> {};

TEST_P(RoundDurationTest, Rounds) { EXPECT_EQ(roundDuration(GetParam().d, GetParam().m), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Cases, RoundDurationTest,
                         testing::Values(RoundCase{1249ms, 100ms, 1200ms}, RoundCase{1250ms, 100ms, 1300ms},
                                         RoundCase{49ms, 100ms, 0ms}, RoundCase{1499ms, 1s, 1s},
                                         RoundCase{1500ms, 1s, 2s}, RoundCase{-1500ms, 1s, -2s},
                                         RoundCase{-1400ms, 1s, -1s}, RoundCase{7ms, 0ms, 7ms},
                                         RoundCase{nanoseconds(INT64_MAX), 1s, nanoseconds(INT64_MAX)}));

}  // namespace
}  // namespace base
