#include <string>

#include <gtest/gtest.h>

#include "base/http.h"

namespace base::http {
namespace {

TEST(StatusText, StandardReasonPhrases) {
  struct Case {
    int status;
    const char* reason;
  } cases[] = {
      {200, "OK"},
      {402, "Payment Required"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {299, ""},
      {599, ""},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusText(c.status), c.reason) << c.status;
}

}  // namespace
}  // namespace base::http
