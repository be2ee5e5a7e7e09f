#include "base/stat_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace base {
namespace {

TEST(ModTime, IsTheTimeTheFileWasGiven) {
  zvtest::TempDir dir;
  const std::string path = dir.join("f");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (std::timespec t : {std::timespec{1700000000, 123456789}, std::timespec{86400, 0}}) {
    const std::timespec times[2] = {t, t};
    ASSERT_EQ(::futimens(fd, times), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    std::timespec got = ModTime(st);
    EXPECT_EQ(got.tv_sec, t.tv_sec);
    EXPECT_EQ(got.tv_nsec, t.tv_nsec);
  }
  ::close(fd);
}

}  // namespace
}  // namespace base
