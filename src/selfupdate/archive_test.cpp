#include "selfupdate/archive.h"

#include <gtest/gtest.h>

#include "selfupdate/download.h"
#include "selfupdate/test_support.h"

namespace zv::selfupdate {
namespace {

using testing::Entry;
using testing::Kind;

struct ExtractCase {
  const char* name;
  std::string archive;
  const char* file;
  const char* os;
  std::string want;     // the bytes taken, when wantErr is empty
  const char* wantErr;  // the message
};

class ExtractBinaryTest : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractBinaryTest, TakesOnlyTheNamedMember) {
  const ExtractCase& c = GetParam();
  auto got = extractBinary(c.archive, c.file, c.os);
  if (*c.wantErr) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.wantErr);
  } else {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

const std::string kNew = "#!/bin/sh\necho new\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractBinaryTest,
    ::testing::Values(
        ExtractCase{"TarMemberInBin",
                    testing::tarGz({{"README", "read me"}, {"bin/", "", Kind::Dir}, {"bin/zv", kNew}}),
                    "zv_linux_amd64.tar.gz", "linux", kNew, ""},
        ExtractCase{"TarTopLevel", testing::tarGz({{"zv", kNew}}), "zv.tgz", "linux", kNew, ""},
        ExtractCase{"TarDirectoryNamedZvBeforeTheFile",
                    testing::tarGz({{"zv/", "", Kind::Dir}, {"zv/zv", kNew}}), "zv.tar.gz", "linux", kNew,
                    ""},
        ExtractCase{"TarSymlinkPassedOver",
                    testing::tarGz({{"zv", "/etc/passwd", Kind::Symlink}, {"dist/zv", kNew}}), "zv.tar.gz",
                    "darwin", kNew, ""},
        ExtractCase{"TarHardlinkPassedOver",
                    testing::tarGz({{"other", "x"}, {"zv", "other", Kind::Hardlink}, {"b/zv", kNew}}),
                    "zv.tar.gz", "linux", kNew, ""},
        ExtractCase{"TarFirstMatchWins", testing::tarGz({{"a/zv", "first"}, {"b/zv", "second"}}), "zv.tar.gz",
                    "linux", "first", ""},
        ExtractCase{"TarTraversalNameIsOnlyAName", testing::tarGz({{"../../zv", kNew}}), "zv.tar.gz", "linux",
                    kNew, ""},
        ExtractCase{"TarNameMustMatchExactly",
                    testing::tarGz({{"bin/zv.exe", "x"}, {"bin/ZV", "y"}, {"bin/zvx", "z"}}), "zv.tar.gz",
                    "linux", "", "no zv in the archive"},
        ExtractCase{"TarWindowsWantsExe", testing::tarGz({{"zv", "x"}}), "zv.tar.gz", "windows", "",
                    "no zv.exe in the archive"},
        ExtractCase{"TarEmptyFile", testing::tarGz({{"zv", ""}}), "zv.tar.gz", "linux", "",
                    "zv in the archive is empty \u2014 nothing was replaced"},
        ExtractCase{"NotGzip", "PK\x03\x04 not gzip", "zv.tar.gz", "linux", "",
                    "reading the archive: gzip: invalid header"},
        ExtractCase{"Empty", "", "zv.tar.gz", "linux", "", "reading the archive: EOF"},
        ExtractCase{"ZipExe", testing::zip({{"LICENSE", "text"}, {"zv.exe", kNew}}), "zv_windows_amd64.zip",
                    "windows", kNew, ""},
        ExtractCase{"ZipNested", testing::zip({{"dist/windows/zv.exe", kNew}}), "zv.zip", "windows", kNew,
                    ""},
        ExtractCase{"ZipMissing", testing::zip({{"zv", kNew}}), "zv.zip", "windows", "",
                    "no zv.exe in the archive"},
        // Only a lower-case ".zip" ending means zip; anything else is read as tar.gz.
        ExtractCase{"UpperCaseZipIsTarGz", testing::zip({{"zv.exe", kNew}}), "zv_windows_amd64.ZIP",
                    "windows", "", "reading the archive: gzip: invalid header"},
        ExtractCase{"TarGzNamedZip", testing::tarGz({{"zv", kNew}}), "zv.zip", "linux", "",
                    "reading the archive: Unrecognized archive format"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractBinaryTest, CorruptGzipBodyFails) {
  std::string good = testing::tarGz({{"zv", std::string(100000, 'z')}});
  std::string bad = good.substr(0, 10) + std::string(good.size() - 10, '\x55');
  auto got = fromTarGz(bad, "zv");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("reading the archive: ")) << got.error().message();
}

TEST(ExtractBinaryTest, TruncatedTarFails) {
  std::string good = testing::tarGz({{"pad", std::string(300000, 'p')}, {"zv", "x"}});
  auto got = fromTarGz(good.substr(0, good.size() / 2), "zv");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("reading the archive: ")) << got.error().message();
}

TEST(ExtractBinaryTest, ZipEntryThatCannotBeOpened) {
  std::string z = testing::makeArchive({{"zv.exe", "payload"}}, "zip-stored");
  // Mark the entry as compressed with a method no reader knows (97), in its
  // local header and in the central directory.
  size_t local = z.find("PK\x03\x04");
  size_t central = z.find("PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  z[local + 8] = 97;
  z[central + 10] = 97;
  auto got = fromZip(z, "zv.exe");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("reading zv.exe from the archive: "))
      << got.error().message();
}

// Release archives built to break the install: each is refused with what is wrong.
INSTANTIATE_TEST_SUITE_P(
    Hostile, ExtractBinaryTest,
    ::testing::Values(
        ExtractCase{"ZipEmptyMember", testing::zip({{"zv.exe", ""}}), "zv.zip", "windows", "",
                    "zv.exe in the archive is empty \u2014 nothing was replaced"},
        ExtractCase{"ZipSymlinkMember", testing::zip({{"zv", "/etc/passwd", Kind::Symlink}}), "zv.zip",
                    "linux", "",
                    "zv in the archive is a symbolic link, not a regular file \u2014 nothing was replaced"},
        ExtractCase{"ZipDirectoryMember", testing::zip({{"zv.exe/", "", Kind::Dir}}), "zv.zip", "windows", "",
                    "zv.exe in the archive is a directory, not a regular file \u2014 nothing was replaced"},
        // The first match is the member: a regular file after it does not make it acceptable.
        ExtractCase{
            "ZipSymlinkBeforeTheFile",
            testing::zip({{"a/zv.exe", "zv.exe", Kind::Symlink}, {"b/zv.exe", kNew}}), "zv.zip", "windows",
            "", "zv.exe in the archive is a symbolic link, not a regular file \u2014 nothing was replaced"},
        ExtractCase{"TarOnlyASymlink", testing::tarGz({{"zv", "/bin/sh", Kind::Symlink}}), "zv.tar.gz",
                    "linux", "", "no zv in the archive"},
        ExtractCase{"TarOnlyADirectory", testing::tarGz({{"zv/", "", Kind::Dir}}), "zv.tar.gz", "linux", "",
                    "no zv in the archive"},
        ExtractCase{"TarEmptyBeforeAFullOne", testing::tarGz({{"a/zv", ""}, {"b/zv", kNew}}), "zv.tar.gz",
                    "linux", "", "zv in the archive is empty \u2014 nothing was replaced"}),
    [](const auto& info) { return std::string(info.param.name); });

// A member at the limit is taken whole; one byte more and it is refused, never cut.
struct LimitCase {
  const char* name;
  const char* format;  // "tar.gz" or "zip"
  size_t size;         // of the member
  size_t limit;
  const char* wantErr;  // "" when the member is taken
};

class ExtractLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ExtractLimitTest, ReadsOneBytePastTheLimit) {
  const LimitCase& c = GetParam();
  const bool zip = std::string(c.format) == "zip";
  std::string member(c.size, '\0');
  member.back() = 'x';
  const std::string archive = testing::makeArchive({{zip ? "zv.exe" : "bin/zv", member}}, c.format);
  auto got = extractBinary(archive, zip ? "zv.zip" : "zv.tar.gz", zip ? "windows" : "linux", c.limit);
  if (*c.wantErr) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.wantErr);
  } else {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, member);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractLimitTest,
    ::testing::Values(LimitCase{"TarAtTheLimit", "tar.gz", 1000, 1000, ""},
                      LimitCase{"TarOneByteOver", "tar.gz", 1001, 1000,
                                "zv in the archive is larger than 1000 bytes \u2014 nothing was replaced"},
                      LimitCase{"TarFarOver", "tar.gz", 300000, 1000,
                                "zv in the archive is larger than 1000 bytes \u2014 nothing was replaced"},
                      LimitCase{"ZipAtTheLimit", "zip", 1000, 1000, ""},
                      LimitCase{
                          "ZipOneByteOver", "zip", 1001, 1000,
                          "zv.exe in the archive is larger than 1000 bytes \u2014 nothing was replaced"},
                      // A small zip that inflates to many times the limit: reading stops one byte past it.
                      LimitCase{"ZipBomb", "zip", 16 << 20, 1 << 20,
                                "zv.exe in the archive is larger than 1 MiB \u2014 nothing was replaced"},
                      LimitCase{"TarGzBomb", "tar.gz", 16 << 20, 1 << 20,
                                "zv in the archive is larger than 1 MiB \u2014 nothing was replaced"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractLimitTest, TheReleaseLimitIs256MiB) {
  EXPECT_EQ(kBinaryLimit, size_t{268435456});
  EXPECT_EQ(limitText(kBinaryLimit), "256 MiB");
  EXPECT_EQ(limitText(1000), "1000 bytes");
  EXPECT_EQ(limitText((size_t{1} << 20) + 1), "1048577 bytes");
}

TEST(BinaryNameTest, PerOS) {
  EXPECT_EQ(binaryName("windows"), "zv.exe");
  EXPECT_EQ(binaryName("linux"), "zv");
  EXPECT_EQ(binaryName("Windows"), "zv");
}

TEST(LastElementTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zv", "zv"}, {"bin/zv", "zv"}, {"bin/zv/", "zv"}, {"a/b//zv//", "zv"}, {"", "."},
      {"/", "/"},   {"///", "/"},     {"./zv", "zv"},    {"zv/.", "."},       {"/zv", "zv"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lastElement(in), want) << in;
}

}  // namespace
}  // namespace zv::selfupdate
