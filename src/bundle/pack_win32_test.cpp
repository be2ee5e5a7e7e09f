// The packing rows of Windows: modes from the read-only attribute (0666, 0444,
// 0111 added for a directory) and "/" between the parts of every entry name.
// (Wine keeps no read-only attribute on directories, so 0555 is left to
// base's file-info tests of the mode mapping.)
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/user_dirs.h"
#include "base/wide_win32.h"
#include "bundle/pack.h"
#include "tests/support/gunzip.h"
#include "tests/support/sha256.h"

namespace zv::bundle {
namespace {

// Name and mode of each USTAR entry, in stream order.
std::vector<std::pair<std::string, unsigned>> entries(const std::string& tar) {
  std::vector<std::pair<std::string, unsigned>> out;
  for (size_t pos = 0; pos + 512 <= tar.size();) {
    const char* h = tar.data() + pos;
    if (h[0] == 0) break;
    auto field = [&](size_t off, size_t len) {
      std::string s(h + off, len);
      return s.substr(0, s.find('\0'));
    };
    std::string name = field(0, 100);
    if (std::string prefix = field(345, 155); !prefix.empty()) name = prefix + "/" + name;
    const uint64_t size = std::stoull(field(124, 12), nullptr, 8);
    out.emplace_back(name, static_cast<unsigned>(std::stoul(field(100, 8), nullptr, 8)));
    pos += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

class PackWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::MakeTempDir(base::TempDirectory(), "zv-pack-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override { base::RemoveTree(dir_); }
  std::string join(const std::string& rel) const { return dir_ + "\\" + rel; }
  void write(const std::string& rel, std::string_view content) {
    auto fd = base::CreateExclusive(join(rel), 0600);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ASSERT_TRUE(base::WriteAll(fd->get(), content, rel).ok());
  }
  void readOnly(const std::string& rel) {
    ASSERT_TRUE(::SetFileAttributesW(base::Widen(join(rel)).c_str(), FILE_ATTRIBUTE_READONLY));
  }

  std::string dir_;
};

TEST_F(PackWin32Test, ModesAndSlashedNames) {
  ASSERT_TRUE(base::MakeDir(join("sub"), 0700).ok());
  ASSERT_TRUE(base::MakeDir(join("sub\\deeper"), 0700).ok());
  write("Dockerfile", "FROM scratch\n");
  write("sub\\file.txt", "hello\n");
  write("sub\\deeper\\ro.txt", "fixed\n");
  readOnly("sub\\deeper\\ro.txt");

  PackOptions o;
  o.noCache = true;
  auto packed = packContext(base::Context::Background(), dir_, o);
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  std::optional<std::string> tar = zvtest::GunzipOneMember(packed->archive.view());
  ASSERT_TRUE(tar.has_value());
  EXPECT_EQ(packed->digest, zvtest::Sha256Hex(*tar));

  const std::vector<std::pair<std::string, unsigned>> want = {
      {"./", 0755},          {"Dockerfile", 0666},        {"sub/", 0777},
      {"sub/deeper/", 0777}, {"sub/deeper/ro.txt", 0444}, {"sub/file.txt", 0666},
  };
  EXPECT_EQ(entries(*tar), want);
  ::SetFileAttributesW(base::Widen(join("sub\\deeper\\ro.txt")).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A context named with backslashes packs as the same archive as with slashes.
TEST_F(PackWin32Test, BackslashedDirectoryPacksAlike) {
  ASSERT_TRUE(base::MakeDir(join("ctx"), 0700).ok());
  ASSERT_TRUE(base::MakeDir(join("ctx\\app"), 0700).ok());
  write("ctx\\app\\main.py", "print('hi')\n");
  PackOptions o;
  o.noCache = true;
  std::string slashed = dir_ + "/ctx";
  for (char& c : slashed)
    if (c == '\\') c = '/';
  auto a = packContext(base::Context::Background(), join("ctx"), o);
  auto b = packContext(base::Context::Background(), slashed, o);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_EQ(a->archive, b->archive);
}

}  // namespace
}  // namespace zv::bundle
