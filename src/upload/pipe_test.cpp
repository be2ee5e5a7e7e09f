#include "upload/pipe.h"

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zv::upload {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string readAll(base::Reader& r, base::Error* err = nullptr) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n.ok()) {
      if (err) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(PipeTest, WriteReturnsOnlyOnceEveryByteWasTaken) {
  auto p = Pipe::Make();
  ASSERT_TRUE(p.ok());
  Pipe& pipe = **p;
  std::atomic<bool> returned{false};
  std::jthread writer([&] {
    EXPECT_TRUE(pipe.writer().write("hello world").ok());
    returned = true;
    pipe.closeWrite();
  });
  while (!readable(pipe.reader().fd())) std::this_thread::yield();
  char buf[5];
  auto n = pipe.reader().read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(readable(pipe.reader().fd()));
  EXPECT_EQ(readAll(pipe.reader()), " world");
  writer.join();
  EXPECT_TRUE(returned.load());
}

TEST(PipeTest, DescriptorIsQuietWhileNothingWaits) {
  auto p = Pipe::Make();
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(readable((*p)->reader().fd()));
  (*p)->closeWrite();
  EXPECT_TRUE(readable((*p)->reader().fd()));
  char c;
  auto n = (*p)->reader().read(&c, 1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(PipeTest, WriterErrorReachesTheReaderAfterTheData) {
  auto p = Pipe::Make();
  ASSERT_TRUE(p.ok());
  Pipe& pipe = **p;
  const base::Error boom = base::newError("open x: No such file or directory");
  std::jthread writer([&] {
    EXPECT_TRUE(pipe.writer().write("abc").ok());
    pipe.closeWrite(boom);
  });
  base::Error err;
  EXPECT_EQ(readAll(pipe.reader(), &err), "abc");
  EXPECT_EQ(err, boom);
}

TEST(PipeTest, ClosingTheReadEndReleasesABlockedWriter) {
  auto p = Pipe::Make();
  ASSERT_TRUE(p.ok());
  Pipe& pipe = **p;
  base::Status got;
  std::jthread writer([&] { got = pipe.writer().write(std::string(1 << 20, 'x')); });
  while (!readable(pipe.reader().fd())) std::this_thread::yield();
  pipe.closeRead();
  writer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrClosedPipe);
  EXPECT_FALSE(pipe.writer().write("more").ok());
}

TEST(PipeTest, LargeTransferArrivesIntact) {
  auto p = Pipe::Make();
  ASSERT_TRUE(p.ok());
  Pipe& pipe = **p;
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  std::jthread writer([&] {
    for (size_t off = 0; off < data.size(); off += 65536)
      ASSERT_TRUE(pipe.writer().write(std::string_view(data).substr(off, 65536)).ok());
    pipe.closeWrite();
  });
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = pipe.reader().read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace zv::upload
