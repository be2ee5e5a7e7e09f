#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "base/process_setup.h"

namespace base {
namespace {

TEST(PrepareProcessWin32, StandardStreamsExistAndPassBytesAsWritten) {
  PrepareProcess();
  const DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    const HANDLE h = ::GetStdHandle(kStd[fd]);
    EXPECT_TRUE(h != nullptr && h != INVALID_HANDLE_VALUE) << fd;
    // _setmode answers the mode it replaces.
    EXPECT_EQ(::_setmode(fd, _O_BINARY), _O_BINARY) << fd;
  }
}

}  // namespace
}  // namespace base
