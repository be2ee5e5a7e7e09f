#include "archive/spill.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace zv::archive {
namespace {

// Names in dir, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SpillOutput, StaysInMemoryUpToTheLimitAndMovesToAFilePastIt) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    bool inFile;
  } cases[] = {
      {"nothing", {}, false},
      {"exactly the limit", {600, 400}, false},
      {"one byte over", {1000, 1}, true},
      {"one write over", {5000}, true},
      {"over, then more", {999, 2, 3000}, true},
  };
  for (const Case& c : cases) {
    zvtest::TempDir dir;
    std::string all;
    {
      SpillOutput out(1000, dir.path());
      for (size_t n : c.writes) {
        std::string piece(n, static_cast<char>('a' + all.size() % 26));
        all += piece;
        ASSERT_TRUE(out.write(piece).ok()) << c.name;
      }
      EXPECT_EQ(out.inFile(), c.inFile) << c.name;
      if (!c.inFile) {
        EXPECT_EQ(out.takeMemory().str(), all) << c.name;
        EXPECT_TRUE(names(dir.path()).empty()) << c.name;
        continue;
      }
      std::unique_ptr<SpillFile> f = out.takeFile();
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(f->size(), all.size()) << c.name;
      EXPECT_EQ(f->view(), all) << c.name;
      EXPECT_EQ(dir.read(f->path()).value_or(""), all) << c.name;
      const std::string base = std::filesystem::path(f->path()).filename().string();
      EXPECT_EQ(base.rfind("zv-pack-", 0), 0u) << base;
      EXPECT_EQ(std::filesystem::path(f->path()).parent_path().string(), dir.path()) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
      const std::string path = f->path();
      f.reset();
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name << ": the owner removes the file";
    }
    EXPECT_TRUE(names(dir.path()).empty()) << c.name;
  }
}

// A pack abandoned part way (a failure, or a signal unwinding the stack) drops
// the output, and the file goes with it.
TEST(SpillOutput, AbandonedOutputRemovesItsFile) {
  zvtest::TempDir dir;
  {
    SpillOutput out(10, dir.path());
    ASSERT_TRUE(out.write(std::string(100, 'x')).ok());
    ASSERT_TRUE(out.inFile());
    EXPECT_EQ(names(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(SpillOutput, MissingDirectoryFailsByName) {
  zvtest::TempDir dir;
  SpillOutput out(10, dir.join("missing"));
  base::Status st = out.write(std::string(100, 'x'));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(dir.join("missing") + "/zv-pack-"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace zv::archive
