#include "upload/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "tests/support/process.h"
#include "upload/upload.h"

namespace zv::upload {
namespace {

// A scratch directory per test (removed afterwards) and a file writer.
class ScratchTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& rel, const std::string& text) { return tmp.write(rel, text); }

  zvtest::TempDir tmp;
  const std::filesystem::path dir{tmp.path()};
};

std::string part(const std::string& name, const std::string& filename, const std::string& type,
                 const std::string& content, bool first = false) {
  return std::string(first ? "" : "\r\n") + "--B\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"" + filename + "\"\r\nContent-Type: " + type + "\r\n\r\n" + content;
}

archive::ByteBuffer bytes(std::string_view s) {
  archive::ByteBuffer b;
  b.append(s);
  return b;
}

class WriteBodyTest : public ScratchTest {};

TEST_F(WriteBodyTest, WritesEveryPartInOrderWithTwoHeadersEach) {
  std::string imgPath = writeFile("base-image.tar.gz", "IMG");
  std::string xPath = writeFile("x.tar.gz", "XXXX");
  std::string yPath = writeFile("y.tar.gz", "YY");

  bundle::Bundle b;
  b.ComposeYAML = "services: {}\n";
  bundle::Context web;
  web.Service = "web";
  web.TarGz = bytes("WEB");
  bundle::AdditionalContext packed;
  packed.Name = "base";
  packed.Local = true;
  packed.SHA256 = "s1";
  packed.TarGz = bytes("BASE");
  bundle::AdditionalContext image;
  image.Name = "img";
  image.Kind = "image";
  image.SHA256 = "d2";
  image.ImagePath = imgPath;
  bundle::AdditionalContext reference;
  reference.Name = "ref";
  reference.Reference = "docker-image://alpine:3.20";
  web.AdditionalContexts = {packed, image, reference};
  web.Secrets = {{"tok", "T"}};
  bundle::Context api;
  api.Service = "api";
  api.TarGz = bytes("API");
  b.Contexts = {web, api};
  b.MountSecrets = {{"db", "tok", "D"}, {"web", "other", "O"}, {"web", "tok", "T"}};
  std::vector<ForwardedImage> images = {
      {"a", "x:1", "X", xPath}, {"b", "x:1", "X", xPath}, {"c", "y:1", "Y", yPath}};

  base::StringWriter w;
  ASSERT_TRUE(writeBody(w, "B", "{M}", b, images).ok());

  std::string want = part("manifest", "manifest.json", "application/json", "{M}", true) +
                     part("compose", "compose.yaml", "text/yaml", "services: {}\n") +
                     part("context:web", "web.tar.gz", "application/gzip", "WEB") +
                     part("additional-context:web:base", "base.tar.gz", "application/gzip", "BASE") +
                     part("additional-context:web:img", "d2.tar.gz", "application/gzip", "IMG") +
                     part("secret:web:tok", "tok", "application/octet-stream", "T") +
                     part("context:api", "api.tar.gz", "application/gzip", "API") +
                     part("secret:db:tok", "tok", "application/octet-stream", "D") +
                     part("secret:web:other", "other", "application/octet-stream", "O") +
                     part("image:X", "X.tar.gz", "application/gzip", "XXXX") +
                     part("image:Y", "Y.tar.gz", "application/gzip", "YY") + "\r\n--B--\r\n";
  EXPECT_EQ(w.str(), want);
}

TEST_F(WriteBodyTest, EmptyBundleHasManifestComposeAndClosingLine) {
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  db:\n    image: postgres\n";
  base::StringWriter w;
  ASSERT_TRUE(writeBody(w, "B", "{}", b, {}).ok());
  EXPECT_EQ(w.str(), part("manifest", "manifest.json", "application/json", "{}", true) +
                         part("compose", "compose.yaml", "text/yaml", b.ComposeYAML) + "\r\n--B--\r\n");
}

TEST_F(WriteBodyTest, MissingImageFileFailsWithTheOpenError) {
  bundle::Bundle b;
  std::string path = (dir / "gone.tar.gz").string();
  base::StringWriter w;
  auto st = writeBody(w, "B", "{}", b, {{"a", "x", "X", path}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + path + ": no such file or directory");
}

TEST(MultipartTest, NamesAreQuotedAsGoQuotesThem) {
  base::StringWriter w;
  MultipartWriter mw(w, "B");
  ASSERT_TRUE(writeField(mw, "secret:we\"b:a\\b", "a\nb\x01", "text/plain", "x").ok());
  ASSERT_TRUE(mw.close().ok());
  EXPECT_EQ(w.str(),
            "--B\r\nContent-Disposition: form-data; name=\"secret:we\\\"b:a\\\\b\"; filename=\"a\\nb\\x01\"\r\n"
            "Content-Type: text/plain\r\n\r\nx\r\n--B--\r\n");
}

TEST(MultipartTest, CloseWithoutPartsWritesOnlyTheClosingLine) {
  base::StringWriter w;
  MultipartWriter mw(w, "B");
  ASSERT_TRUE(mw.close().ok());
  EXPECT_EQ(w.str(), "--B--\r\n");
}

// A sink that fails once it holds `room` bytes.
class FullWriter final : public base::Writer {
 public:
  explicit FullWriter(size_t room) : room_(room) {}
  base::Status write(std::string_view data) override {
    if (got_ + data.size() > room_) return base::newError("disk full");
    got_ += data.size();
    return {};
  }

 private:
  size_t room_;
  size_t got_ = 0;
};

struct CounterCase {
  const char* name;
  size_t size;
  bool withReport;
  std::vector<int64_t> reports;
};

class CounterTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(CounterTest, ReportsAtMostEvery64KiB) {
  const CounterCase& c = GetParam();
  base::StringWriter w;
  std::vector<int64_t> seen;
  std::vector<int64_t> totals;
  ProgressFunc report;
  if (c.withReport)
    report = [&](int64_t n, int64_t total) {
      seen.push_back(n);
      totals.push_back(total);
    };
  counter k(&w, static_cast<int64_t>(c.size), report);
  auto [n, err] = k.Write(std::string(c.size, 'x'));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, static_cast<int64_t>(c.size));
  EXPECT_EQ(k.n, static_cast<int64_t>(c.size));
  EXPECT_EQ(w.str().size(), c.size);
  EXPECT_EQ(seen, c.reports);
  for (int64_t t : totals) EXPECT_EQ(t, static_cast<int64_t>(c.size));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CounterTest,
    ::testing::Values(CounterCase{"body200000", 200000, true, {65536, 131072, 196608, 200000}},
                      CounterCase{"exactly64KiB", 65536, true, {65536}},
                      CounterCase{"small", 10, true, {10}},
                      CounterCase{"empty", 0, true, {}},
                      CounterCase{"noCallback", 200000, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CounterTest, WriteErrorReturnsTheCountSoFar) {
  FullWriter w(100000);
  int calls = 0;
  counter k(&w, 200000, [&](int64_t, int64_t) { ++calls; });
  auto [n, err] = k.Write(std::string(200000, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_EQ(n, 65536);
  EXPECT_EQ(k.n, 65536);
  EXPECT_EQ(calls, 1);
}

TEST(CounterTest, CountsAcrossWrites) {
  base::StringWriter w;
  std::vector<int64_t> seen;
  counter k(&w, 7, [&](int64_t n, int64_t) { seen.push_back(n); });
  ASSERT_TRUE(k.write("abc").ok());
  ASSERT_TRUE(k.write("defg").ok());
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 7}));
}

class FilePartTest : public ScratchTest {};

TEST_F(FilePartTest, MeasuringCountsARegularFileBySizeWithoutReadingIt) {
  // 1 TiB of holes: reading it would take hours, its size is known at once.
  std::string path = (dir / "huge.tar.gz").string();
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const off_t size = off_t{1} << 40;
  if (::ftruncate(fd, size) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the file system has no sparse files this large";
  }
  ::close(fd);

  discard sink;
  counter k(&sink, 0, {});
  MultipartWriter mw(k, "B");
  ASSERT_TRUE(writeFilePart(mw, "image:X", "X.tar.gz", "application/gzip", path).ok());
  std::string head = "--B\r\nContent-Disposition: form-data; name=\"image:X\"; filename=\"X.tar.gz\"\r\n"
                     "Content-Type: application/gzip\r\n\r\n";
  EXPECT_EQ(k.n, static_cast<int64_t>(head.size()) + size);
}

TEST_F(FilePartTest, MeasuringStillOpensTheFile) {
  std::string path = writeFile("locked.tar.gz", "data");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  if (::access(path.c_str(), R_OK) == 0) GTEST_SKIP() << "running as a user who reads any file";
  discard sink;
  counter k(&sink, 0, {});
  MultipartWriter mw(k, "B");
  auto st = writeFilePart(mw, "image:X", "X.tar.gz", "application/gzip", path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + path + ": permission denied");
  EXPECT_EQ(k.n, 0);
}

TEST_F(FilePartTest, MeasuringReadsWhatHasNoSize) {
  std::string path = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread feeder([&] {
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    ssize_t r = ::write(fd, "12345", 5);
    (void)r;
    ::close(fd);
  });
  discard sink;
  counter k(&sink, 0, {});
  MultipartWriter mw(k, "B");
  auto st = writeFilePart(mw, "n", "f", "t", path);
  feeder.join();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(k.n, static_cast<int64_t>(std::string("--B\r\nContent-Disposition: form-data; name=\"n\"; "
                                                  "filename=\"f\"\r\nContent-Type: t\r\n\r\n")
                                          .size()) +
                     5);
}

TEST_F(FilePartTest, CopiesTheFileContent) {
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  std::string path = writeFile("img.tar.gz", content);
  base::StringWriter w;
  MultipartWriter mw(w, "B");
  ASSERT_TRUE(writeFilePart(mw, "n", "f", "t", path).ok());
  std::string out = w.str();
  ASSERT_GE(out.size(), content.size());
  EXPECT_EQ(out.substr(out.size() - content.size()), content);
}

TEST_F(FilePartTest, DirectoryIsRefused) {
  base::StringWriter w;
  MultipartWriter mw(w, "B");
  auto st = writeFilePart(mw, "n", "f", "t", dir.string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "read " + dir.string() + ": is a directory");
}

TEST(BoundaryTest, ThirtyRandomBytesAsSixtyHexDigits) {
  auto a = newBoundary();
  auto b = newBoundary();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zv::upload
