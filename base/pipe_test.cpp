#include "base/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(OpenPipe, BothEndsCloseOnExecAndConnected) {
  Fd r, w;
  ASSERT_EQ(OpenPipe(r, w), 0);
  for (int fd : {r.get(), w.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  ASSERT_EQ(::write(w.get(), "ab", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(r.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST(SetNonBlocking, AnEmptyPipeAnswersAtOnce) {
  Fd r, w;
  ASSERT_EQ(OpenPipe(r, w), 0);
  ASSERT_EQ(SetNonBlocking(r.get()), 0);
  char c;
  EXPECT_EQ(::read(r.get(), &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(SetNonBlocking(-1), EBADF);
}

}  // namespace
}  // namespace base
