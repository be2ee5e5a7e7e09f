// An answer with a header line longer than libcurl takes fails with a clear
// error, not libcurl's "Out of memory".
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/http.h"
#include "base/http_errors.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

class HeaderServer {
 public:
  explicit HeaderServer(size_t valueSize) {
    s.Get("/", [valueSize](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Padding", std::string(valueSize, 'x'));
      res.set_content("ok", "text/plain");
    });
    port_ = s.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s.listen_after_bind(); });
    while (!s.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HeaderServer() {
    Transport::Default()->closeIdle();
    s.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  httplib::Server s;

 private:
  int port_ = 0;
  std::thread thread_;
};

struct HeaderCase {
  const char* name;
  size_t size;
  bool fits;
};

class HeaderLineLimit : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLineLimit, RefusedWithItsOwnError) {
  const HeaderCase& c = GetParam();
  HeaderServer server(c.size);
  Request req;
  req.url = server.url();
  auto r = Client().Send(Context(), req);
  if (c.fits) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->headers.get("X-Padding").size(), c.size);
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrHeaderTooLong)) << r.error().message();
  EXPECT_EQ(r.error().message().find("Out of memory"), std::string::npos) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeaderLineLimit,
                         testing::Values(HeaderCase{"FourMiB", 4u << 20, false},
                                         HeaderCase{"JustOverTheLimit", kMaxHeaderLine, false},
                                         HeaderCase{"SixtyKiB", 60u << 10, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace base::http
