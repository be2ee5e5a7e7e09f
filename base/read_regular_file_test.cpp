#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fs.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-rrf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string dir_;
};

TEST_F(ReadRegularFileTest, ReadsWholeFilesWithinTheLimit) {
  std::string big(200000, 'z');
  EXPECT_EQ(*ReadRegularFile(Context(), write("a", "hello"), 5), "hello");
  EXPECT_EQ(*ReadRegularFile(Context(), write("b", big), big.size()), big);
  EXPECT_EQ(*ReadRegularFile(Context(), write("empty", ""), 0), "");
  fs::create_symlink(dir_ + "/a", dir_ + "/link");
  EXPECT_EQ(*ReadRegularFile(Context(), dir_ + "/link", 100), "hello");
}

TEST_F(ReadRegularFileTest, RefusesWhatIsNotARegularFile) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sock = dir_ + "/sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/zero", dir_ + "/zero");
  struct Case {
    std::string path, want;
    bool notRegular;
  } cases[] = {
      {dir_, "read " + dir_ + ": is a directory", false},
      {fifo, "read " + fifo + ": not a regular file", true},
      {sock, "open " + sock + ": no such device or address", false},
      {dir_ + "/zero", "read " + dir_ + "/zero: not a regular file", true},
      {"/dev/null", "read /dev/null: not a regular file", true},
      {dir_ + "/missing", "open " + dir_ + "/missing: no such file or directory", false},
  };
  for (const auto& c : cases) {
    auto r = ReadRegularFile(Context(), c.path, 1 << 20);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(is(r.error(), ErrNotRegularFile), c.notRegular) << c.path;
    EXPECT_NE(as<PathError>(r.error()), nullptr);
  }
  ::close(s);
}

TEST_F(ReadRegularFileTest, AFifoWithALiveWriterDoesNotBlock) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that holds the FIFO open and never writes: a blocking read would hang.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int wr = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(wr, 0);
  auto r = ReadRegularFile(Context(), fifo, 100);
  EXPECT_TRUE(is(r.error(), ErrNotRegularFile));
  ::close(wr);
  ::close(rd);
}

TEST_F(ReadRegularFileTest, SizeLimit) {
  std::string p = write("big", std::string(101, 'x'));
  auto r = ReadRegularFile(Context(), p, 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + p + ": larger than 100 bytes");
  EXPECT_TRUE(is(r.error(), ErrFileTooLarge));
  EXPECT_TRUE(ReadRegularFile(Context(), p, 101).ok());
}

TEST_F(ReadRegularFileTest, GivesWayToCancellation) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  auto r = ReadRegularFile(ctx, write("a", "x"), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), Canceled));
}

}  // namespace
}  // namespace base
