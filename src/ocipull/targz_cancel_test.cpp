// Packing an image layout stops once the context ends: between entries and
// inside the copy of one file, so a Ctrl-C during a large layout is not
// answered with a finished archive.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "archive/tar_writer.h"
#include "base/context.h"
#include "ocipull/pull.h"
#include "tests/support/process.h"

namespace zv::ocipull {
namespace {

// A layout of a few blobs, as the pull leaves one.
void writeLayout(const zvtest::TempDir& dir) {
  dir.write("layout/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  dir.write("layout/index.json", R"({"schemaVersion":2,"manifests":[]})");
  for (int i = 0; i < 4; ++i)
    dir.write("layout/blobs/sha256/" + std::string(64, 'a' + i), std::string(4096, 'x'));
}

TEST(TarGzipCancel, AnEndedContextStopsThePacking) {
  zvtest::TempDir dir;
  writeLayout(dir);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto got = tarGzip(ctx, dir.join("layout"), dir.join("out.tar.gz"));
  ASSERT_FALSE(got.ok()) << "packed to the end after the context ended: " << *got;
  EXPECT_TRUE(base::is(got.error(), base::Canceled)) << got.error().message();
}

TEST(TarGzipCancel, ALiveContextPacksAsWithout) {
  zvtest::TempDir dir;
  writeLayout(dir);
  auto with = tarGzip(base::Context::Background(), dir.join("layout"), dir.join("a.tar.gz"));
  auto without = tarGzip(dir.join("layout"), dir.join("b.tar.gz"));
  ASSERT_TRUE(with.ok()) << with.error().message();
  ASSERT_TRUE(without.ok()) << without.error().message();
  EXPECT_EQ(*with, *without);
}

// A sink that keeps nothing.
class NullSink final : public archive::TarSink {
 public:
  std::span<char> space() override { return buf_; }
  base::Status commit(size_t) override { return {}; }

 private:
  char buf_[4096];
};

TEST(TarGzipCancel, TheCopyOfOneFileStopsBetweenChunks) {
  zvtest::TempDir dir;
  const std::string path = dir.write("big", std::string(1 << 20, 'x'));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  NullSink sink;
  archive::TarWriter tw(sink);
  archive::TarHeader h;
  h.type = archive::TarType::kRegular;
  h.name = "big";
  h.mode = 0644;
  h.size = 1 << 20;
  ASSERT_TRUE(tw.writeHeader(h).ok());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  base::Status st = tw.copyFrom(fd, path, &ctx);
  ::close(fd);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::is(st.error(), base::Canceled)) << st.error().message();
}

}  // namespace
}  // namespace zv::ocipull
