#include "selfupdate/source.h"

#include <gtest/gtest.h>

namespace zv::selfupdate {
namespace {

struct SourceCase {
  const char* url;
  bool allowed;
};

class CheckUpdateURLTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CheckUpdateURLTest, HTTPSOrLoopback) {
  const SourceCase& c = GetParam();
  base::Error err = checkUpdateURL(c.url);
  EXPECT_EQ(!err, c.allowed) << c.url << ": " << err.message();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckUpdateURLTest,
    ::testing::Values(SourceCase{"https://api.zarvo.com/install/dev.json", true},
                      SourceCase{"HTTPS://API.ZARVO.COM/x", true},
                      SourceCase{"http://127.0.0.1:8080/x", true}, SourceCase{"http://127.1.2.3/x", true},
                      SourceCase{"http://localhost:9/x", true}, SourceCase{"http://LOCALHOST/x", true},
                      SourceCase{"http://[::1]:9/x", true}, SourceCase{"http://api.zarvo.com/x", false},
                      SourceCase{"http://128.0.0.1/x", false}, SourceCase{"http://10.0.0.1/x", false},
                      SourceCase{"http://localhost.example.com/x", false},
                      SourceCase{"http://127.0.0.1.example.com/x", false},
                      SourceCase{"http://user@127.0.0.1@evil.example.com/x", false},
                      SourceCase{"ftp://127.0.0.1/x", false}, SourceCase{"file:///etc/passwd", false},
                      SourceCase{"not a url", false}, SourceCase{"", false}));

TEST(CheckUpdateURLTest, MessageHidesThePassword) {
  EXPECT_EQ(
      checkUpdateURL("http://me:hunter2@example.com/x").message(),
      "\"http://me:xxxxx@example.com/x\" is not an https address \u2014 zv takes updates only over https "
      "(plain http only from a loopback address)");
}

}  // namespace
}  // namespace zv::selfupdate
