#include <gtest/gtest.h>

#include "compose/compose.h"

namespace zv::compose {
namespace {

TEST(IsReferenceContext, Table) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"docker-image://alpine:3.20", true},
      {"oci-layout:///srv/layout", true},
      {"service:db", true},
      {"https://github.com/x/y.git#main", true},
      {"git://host/repo", true},
      {"git@github.com:x/y.git", true},
      {"github.com/x/y", true},
      {"dir/with://inside", true},
      {"../shared", false},
      {"/abs/dir", false},
      {".", false},
      {"Service:db", false},
      {" service:db", false},
      {"github.com", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsReferenceContext(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace zv::compose
