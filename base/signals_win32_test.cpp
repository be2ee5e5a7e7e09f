#include <csignal>

#include <gtest/gtest.h>

#include "base/signals.h"

namespace base {
namespace {

TEST(SignalName, IsTheRuntimesShortNameOrTheNumber) {
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGBREAK, "BREAK"}, {SIGSEGV, "SEGV"}, {99, "99"}};
  for (const Case& c : cases) EXPECT_EQ(SignalName(c.signal), c.name) << c.signal;
}

}  // namespace
}  // namespace base
