#include "tests/support/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace zvtest {
namespace {

TEST(Sha256Hex, KnownDigests) {
  struct Case {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.data), c.hex) << c.data.size() << " bytes";
}

}  // namespace
}  // namespace zvtest
