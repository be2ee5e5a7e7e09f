#include "selfupdate/download.h"

#include <gtest/gtest.h>

#include "selfupdate/test_support.h"

namespace zv::selfupdate {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseServer;

base::http::Client fresh() {
  return base::http::Client(std::make_shared<base::http::Transport>(), std::chrono::milliseconds(60000));
}

Artifact artifactAt(const std::string& url, const std::string& sha) {
  Artifact a;
  a.OS = "linux";
  a.Arch = "amd64";
  a.File = "zv_linux_amd64.tar.gz";
  a.SHA256 = sha;
  a.URL = url;
  return a;
}

TEST(Sha256HexTest, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct DownloadCase {
  const char* name;
  int status;
  std::string sha;      // what the manifest says; "" for the right one
  const char* wantErr;  // {SUM}: the body's digest
};

class DownloadTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadTest, VerifiesBeforeReturning) {
  const DownloadCase& c = GetParam();
  ReleaseServer s;
  const std::string body = "archive bytes";
  s.set("/f", c.status, body);
  auto got =
      download(base::Context(), fresh(), artifactAt(s.url("/f"), c.sha.empty() ? sha256Hex(body) : c.sha));
  std::string want = c.wantErr;
  if (size_t p = want.find("{SUM}"); p != std::string::npos) want.replace(p, 5, sha256Hex(body));
  if (want.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, body);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadTest,
    ::testing::Values(
        DownloadCase{"Matches", 200, "", ""},
        DownloadCase{
            "MismatchShownAsTheManifestWritesIt", 200,
            "D1A7E5F1E1BB1E7E8A1C1F5C7F3D3B30B0B6C7E8E0A4E9E0A1E7E1F5E9B0C1D2",
            "checksum mismatch on zv_linux_amd64.tar.gz: the manifest says "
            "D1A7E5F1E1BB1E7E8A1C1F5C7F3D3B30B0B6C7E8E0A4E9E0A1E7E1F5E9B0C1D2, the download hashes to {SUM} "
            "\u2014 nothing was replaced"},
        DownloadCase{
            "Mismatch", 200, std::string(64, 'a'),
            "checksum mismatch on zv_linux_amd64.tar.gz: the manifest says "
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, the download hashes to {SUM} "
            "\u2014 nothing was replaced"},
        DownloadCase{
            "EmptyChecksum", 200, " ",
            "checksum mismatch on zv_linux_amd64.tar.gz: the manifest says  , the download hashes to {SUM} "
            "\u2014 nothing was replaced"},
        DownloadCase{"NotFound", 404, "", "downloading zv_linux_amd64.tar.gz: 404 Not Found"},
        DownloadCase{"Gone", 410, "", "downloading zv_linux_amd64.tar.gz: 410 Gone"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadTest, UpperCaseOfTheRightDigestMatches) {
  ReleaseServer s;
  s.set("/f", 200, "archive bytes");
  std::string sha = sha256Hex("archive bytes");
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = download(base::Context(), fresh(), artifactAt(s.url("/f"), sha));
  ASSERT_TRUE(got.ok()) << got.error().message();
}

TEST(DownloadTest, ControlCharactersOfTheManifestAreEscaped) {
  ReleaseServer s;
  Artifact a = artifactAt(s.url("/f"), "x");
  a.File = "zv\x1b[2J.tar.gz";
  auto got = download(base::Context(), fresh(), a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "downloading zv\\x1b[2J.tar.gz: 404 Not Found");
}

TEST(DownloadTest, TransportFailureNamesTheFile) {
  std::string closed;
  {
    ReleaseServer gone;
    closed = gone.url("/f");
  }
  auto got = download(base::Context(), fresh(), artifactAt(closed, "x"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("downloading zv_linux_amd64.tar.gz: Get \"" + closed +
                                                "\": dial tcp "))
      << got.error().message();
}

TEST(DownloadTest, RedirectToAnotherHTTPSOrLoopbackURLIsFollowed) {
  ReleaseServer s;
  ReleaseServer::Answer moved;
  moved.status = 302;
  moved.location = s.url("/real");
  s.set("/f", moved);
  s.set("/real", 200, "archive bytes");
  auto got = download(base::Context(), fresh(), artifactAt(s.url("/f"), sha256Hex("archive bytes")));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"/f", "/real"}));
}

TEST(DownloadTest, RedirectToPlainHTTPOffLoopbackIsRefused) {
  ReleaseServer s;
  ReleaseServer::Answer moved;
  moved.status = 302;
  moved.location = "http://cdn.example.com/zv.tar.gz";
  s.set("/f", moved);
  auto got = download(base::Context(), fresh(), artifactAt(s.url("/f"), "x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      got.error().message(),
      "downloading zv_linux_amd64.tar.gz: Get \"http://cdn.example.com/zv.tar.gz\": "
      "\"http://cdn.example.com/zv.tar.gz\" is not an https address \u2014 zv takes updates only over https "
      "(plain http only from a loopback address)");
}

TEST(DownloadTest, ReadsAtMost256MiB) {
  // A body just over the limit, streamed: only the limit's worth is hashed.
  httplib::Server srv;
  const size_t total = kBinaryLimit + 4096;
  srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string zeros(65536, '\0');
                               (void)offset;
                               return sink.write(zeros.data(), std::min(length, zeros.size()));
                             });
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  const std::string expected = sha256Hex(std::string(kBinaryLimit, '\0'));
  auto got = download(base::Context(), fresh(),
                      artifactAt("http://127.0.0.1:" + std::to_string(port) + "/big", expected));
  srv.stop();
  t.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), kBinaryLimit);
}

}  // namespace
}  // namespace zv::selfupdate
