#include "ocipull/gzip_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "oci/digest.h"
#include "tests/support/gunzip.h"
#include "tests/support/process.h"

namespace zv::ocipull {
namespace {

std::string writeThrough(const std::string& path, const std::string& data, size_t piece,
                         std::string* digest) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  {
    GzipFileWriter gz(fd, path);
    for (size_t off = 0; off < data.size();) {
      std::span<char> s = gz.space();
      size_t n = std::min({s.size(), piece, data.size() - off});
      std::memcpy(s.data(), data.data() + off, n);
      EXPECT_TRUE(gz.commit(n).ok());
      off += n;
    }
    EXPECT_TRUE(gz.finish().ok());
    *digest = gz.digest();
  }
  ::close(fd);
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

struct GzCase {
  std::string name;
  size_t size;
  size_t piece;
};

class GzipFileTest : public testing::TestWithParam<GzCase> {};

TEST_P(GzipFileTest, RoundTripsAcrossBlocks) {
  const GzCase& c = GetParam();
  std::mt19937 rng(7);
  std::string data(c.size, '\0');
  // Half compressible text, half noise, so blocks both shrink and do not.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = (i / 4096) % 2 ? static_cast<char>(rng()) : "layer "[i % 6];
  zvtest::TempDir dir;
  std::string digest;
  std::string gz = writeThrough(dir.join("out.gz"), data, c.piece, &digest);
  auto back = zvtest::Gunzip(gz);
  ASSERT_TRUE(back.has_value()) << "not valid gzip";
  EXPECT_EQ(*back, data);
  EXPECT_EQ("sha256:" + digest, oci::DigestOf(data));
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // The same input in other pieces gives the same bytes.
  std::string again;
  EXPECT_EQ(writeThrough(dir.join("again.gz"), data, c.piece * 3 + 1, &again), gz);
}

INSTANTIATE_TEST_SUITE_P(Cases, GzipFileTest,
                         testing::Values(GzCase{"Empty", 0, 100}, GzCase{"Small", 1000, 7},
                                         GzCase{"OneBlock", 1 << 20, 65536},
                                         GzCase{"ManyBlocks", (13 << 20) + 12345, 1 << 20}),
                         [](const auto& info) { return info.param.name; });

TEST(GzipFileTest, WriteFailureIsReported) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  GzipFileWriter gz(fd, "/dev/full");
  base::Status st = gz.commit(0);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write /dev/full: no space left on device");
  ::close(fd);
}

}  // namespace
}  // namespace zv::ocipull
