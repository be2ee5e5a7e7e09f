// Whether a writer takes escape sequences: the decision the ui's colour,
// spinner and hyperlinks follow.
#include "base/terminal.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"

namespace base {
namespace {

// A writer with a descriptor that claims whatever it is told.
class ClaimingWriter final : public Writer {
 public:
  ClaimingWriter(bool terminal, int fd) : terminal_(terminal), fd_(fd) {}
  Status write(std::string_view) override { return {}; }
  bool isTerminal() const override { return terminal_; }
  int fd() const override { return fd_; }

 private:
  bool terminal_;
  int fd_;
};

TEST(TakesEscapes, FollowsTheWriterAndItsDescriptor) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zv-escapes-" + std::to_string(std::rand()))).string();
  auto file = OpenWrite(path, 0600);
  ASSERT_TRUE(file.ok()) << file.error().message();
  struct Case {
    const char* name;
    bool terminal;
    int fd;
    bool want;
  };
  const Case cases[] = {
      {"in memory, claiming a terminal", true, -1, true},
      {"in memory, no terminal", false, -1, false},
      {"a file, though claimed a terminal", true, file->get(), false},
      {"a file", false, file->get(), false},
  };
  for (const Case& c : cases) {
    ClaimingWriter w(c.terminal, c.fd);
    EXPECT_EQ(TakesEscapes(w), c.want) << c.name;
  }
  EXPECT_TRUE(TakesEscapes(StringWriter(true)));
  EXPECT_FALSE(TakesEscapes(StringWriter(false)));
  EXPECT_FALSE(ConsoleTakesEscapes(file->get()));
  EXPECT_FALSE(ConsoleTakesEscapes(-1));
  file->reset();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace base
