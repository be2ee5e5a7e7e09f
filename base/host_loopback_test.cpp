#include "base/host.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(IsLoopbackHost, NamesAndLiteralsThatStayOnTheMachine) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[::2]", false},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]", true},
      {"::ffff:10.0.0.1", false},
      {"app.localhost", false},
      {"example.com", false},
      {"128.0.0.1", false},
      {"10.0.0.5", false},
      {"localhost.example", false},
      {"127.0.0.1.nip.io", false},
      {"[127.0.0.1]", false},
      {"[]", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace base
