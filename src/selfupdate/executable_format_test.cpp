#include "selfupdate/executable_format.h"

#include <gtest/gtest.h>

#include "selfupdate/test_support.h"
#include "selfupdate/update.h"

namespace zv::selfupdate {
namespace {

// A little-endian header of size bytes, with fields set at byte offsets.
struct Bytes {
  std::string b;
  explicit Bytes(size_t size, std::string_view start = "") : b(size, '\0') {
    b.replace(0, start.size(), start);
  }
  Bytes& u8(size_t at, unsigned v) {
    b[at] = static_cast<char>(v);
    return *this;
  }
  Bytes& u16(size_t at, unsigned v) { return u8(at, v & 0xff).u8(at + 1, v >> 8 & 0xff); }
  Bytes& u32(size_t at, uint32_t v) { return u16(at, v & 0xffff).u16(at + 2, v >> 16); }
  Bytes& be32(size_t at, uint32_t v) {
    return u8(at, v >> 24).u8(at + 1, v >> 16 & 0xff).u8(at + 2, v >> 8 & 0xff).u8(at + 3, v & 0xff);
  }
  operator std::string() const { return b; }  // NOLINT: a table of byte strings
};

// An ELF header: class, byte order, type, machine.
std::string elf(unsigned wordClass, unsigned byteOrder, unsigned type, unsigned machine, size_t size = 64) {
  Bytes h(size,
          "\x7f"
          "ELF");
  h.u8(4, wordClass).u8(5, byteOrder).u8(6, 1);
  if (byteOrder == 2) {
    h.u8(16, type >> 8).u8(17, type & 0xff).u8(18, machine >> 8).u8(19, machine & 0xff);
  } else {
    h.u16(16, type).u16(18, machine);
  }
  return h;
}

const ELFTarget kAmd64{2, 1, 62};

struct FormatCase {
  const char* name;
  std::string bytes;
  std::string want;  // "" when accepted
};

class CheckELFTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CheckELFTest, NamesWhatIsWrong) {
  base::Status st = checkELF(GetParam().bytes, kAmd64);
  EXPECT_EQ(st.ok() ? "" : st.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckELFTest,
    ::testing::Values(
        FormatCase{"Executable", elf(2, 1, 2, 62), ""},
        FormatCase{"PositionIndependent", elf(2, 1, 3, 62), ""},
        FormatCase{"Empty", "", "it is an empty file, not an ELF executable"},
        FormatCase{"Script", "#!/bin/sh\necho hi\n", "it is a script, not an ELF executable"},
        FormatCase{"Gzip", "\x1f\x8b\x08\x00", "it is gzip-compressed data, not an ELF executable"},
        FormatCase{"Zip", "PK\x03\x04rest", "it is a zip archive, not an ELF executable"},
        FormatCase{"Windows", Bytes(64, "MZ"), "it is a Windows (PE) file, not an ELF executable"},
        FormatCase{"MachO", Bytes(32).u32(0, 0xfeedfacf), "it is a Mach-O file, not an ELF executable"},
        FormatCase{
            "Garbage", "\x01\x02garbage\x1b[2J",
            "it is a file of unknown format (it starts with \"\\x01\\x02garbag\"), not an ELF executable"},
        FormatCase{"OnlyTheMagic",
                   "\x7f"
                   "ELF",
                   "it ends inside its ELF header (4 bytes)"},
        FormatCase{"CutHeader", elf(2, 1, 2, 62, 40), "it ends inside its ELF header (40 bytes)"},
        FormatCase{"ThirtyTwoBit", elf(1, 1, 2, 3, 52),
                   "it is a 32-bit ELF file; this system runs 64-bit ones"},
        FormatCase{"BigEndian", elf(2, 2, 2, 62),
                   "it is a big-endian ELF file; this system runs little-endian ones"},
        FormatCase{"UnknownClass", elf(7, 1, 2, 62), "it is an ELF file of unknown class 7"},
        FormatCase{"UnknownByteOrder", elf(2, 9, 2, 62), "it is an ELF file of unknown byte order 9"},
        FormatCase{"OtherMachine", elf(2, 1, 2, 183),
                   "it is an ELF executable for AArch64 (machine 183); this system runs x86-64 (machine 62)"},
        FormatCase{"UnknownMachine", elf(2, 1, 2, 4242),
                   "it is an ELF executable for machine 4242; this system runs x86-64 (machine 62)"},
        FormatCase{"Relocatable", elf(2, 1, 1, 62), "it is an ELF relocatable object, not an executable"},
        FormatCase{"CoreDump", elf(2, 1, 4, 62), "it is an ELF core dump, not an executable"},
        FormatCase{"OtherType", elf(2, 1, 0, 62), "it is an ELF file of type 0, not an executable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckELFTest, ThirtyTwoBitTargetsAndBigEndianOnes) {
  EXPECT_TRUE(checkELF(elf(1, 1, 2, 3, 52), {1, 1, 3}).ok());
  EXPECT_TRUE(checkELF(elf(2, 2, 3, 22), {2, 2, 22}).ok());
  EXPECT_EQ(checkELF(elf(2, 2, 3, 62), {2, 2, 22}).error().message(),
            "it is an ELF executable for x86-64 (machine 62); this system runs S/390 (machine 22)");
  // A target without a known machine takes any processor.
  EXPECT_TRUE(checkELF(elf(2, 1, 2, 4242), {2, 1, 0}).ok());
}

// A PE file: the DOS header pointing at a PE header with machine and characteristics.
std::string pe(unsigned machine, unsigned flags = 0x0022, size_t size = 0x100) {
  return Bytes(size, "MZ").u32(0x3c, 0x80).u32(0x80, 0x00004550).u16(0x84, machine).u16(0x96, flags);
}

class CheckPETest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CheckPETest, NamesWhatIsWrong) {
  base::Status st = checkPE(GetParam().bytes, {0x8664});
  EXPECT_EQ(st.ok() ? "" : st.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckPETest,
    ::testing::Values(
        FormatCase{"Executable", pe(0x8664), ""},
        FormatCase{"Elf", elf(2, 1, 2, 62), "it is an ELF file, not a Windows executable"},
        FormatCase{"Empty", "", "it is an empty file, not a Windows executable"},
        FormatCase{"ShortDOSHeader", "MZ\x90", "it ends inside its DOS header (3 bytes)"},
        FormatCase{"NoPEHeader", Bytes(0x100, "MZ").u32(0x3c, 0x80), "it has a DOS header but no PE header"},
        FormatCase{"PEHeaderPastTheEnd", Bytes(0x100, "MZ").u32(0x3c, 0xfffffff0),
                   "it has a DOS header but no PE header"},
        FormatCase{"Library", pe(0x8664, 0x2022), "it is a PE file but not an executable image"},
        FormatCase{"NotAnImage", pe(0x8664, 0x0020), "it is a PE file but not an executable image"},
        FormatCase{"OtherMachine", pe(0xaa64),
                   "it is a Windows executable for ARM64 (machine 0xaa64); this system runs x86-64 (machine "
                   "0x8664)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A thin Mach-O header, little-endian: magic, cputype, filetype.
std::string macho(uint32_t magic, uint32_t cpu, uint32_t type = 2) {
  return Bytes(32).u32(0, magic).u32(4, cpu).u32(12, type);
}
// A universal file with one slice per processor.
std::string fat(std::vector<uint32_t> cpus) {
  Bytes b(8 + 20 * cpus.size() + 8);
  b.be32(0, 0xcafebabe).be32(4, static_cast<uint32_t>(cpus.size()));
  for (size_t i = 0; i < cpus.size(); ++i) b.be32(8 + 20 * i, cpus[i]);
  return b;
}

class CheckMachOTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CheckMachOTest, NamesWhatIsWrong) {
  base::Status st = checkMachO(GetParam().bytes, {0x0100000c});
  EXPECT_EQ(st.ok() ? "" : st.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckMachOTest,
    ::testing::Values(
        FormatCase{"Executable", macho(0xfeedfacf, 0x0100000c), ""},
        FormatCase{"Universal", fat({0x01000007, 0x0100000c}), ""},
        FormatCase{"Elf", elf(2, 1, 2, 62), "it is an ELF file, not a Mach-O executable"},
        FormatCase{"Script", "#!/bin/sh\n", "it is a script, not a Mach-O executable"},
        FormatCase{"Library", macho(0xfeedfacf, 0x0100000c, 6),
                   "it is a Mach-O file of type 6, not an executable"},
        FormatCase{
            "OtherCPU", macho(0xfeedfacf, 0x01000007),
            "it is a Mach-O executable for x86-64 (cputype 0x1000007); this system runs ARM64 (cputype "
            "0x100000c)"},
        FormatCase{
            "UniversalWithoutThisCPU", fat({0x01000007, 7}),
            "it is a universal Mach-O file for x86-64 (cputype 0x1000007), x86 (cputype 7); this system "
            "runs ARM64 (cputype 0x100000c)"},
        FormatCase{"UniversalWithTooManySlices", Bytes(16).be32(0, 0xcafebabe).be32(4, 1000),
                   "it is a universal Mach-O file with a broken header"},
        FormatCase{"CutHeader", Bytes(12).u32(0, 0xfeedfacf), "it ends inside its Mach-O header (12 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

// What this system's executables are called in the messages.
#ifdef _WIN32
constexpr const char* kOwnKind = "a Windows executable";
#else
constexpr const char* kOwnKind = "an ELF executable";
#endif

TEST(CheckExecutableTest, ThisSystemsOwnExecutablePasses) {
  EXPECT_TRUE(checkExecutable(testing::readFile(testing::ownExecutable())).ok());
  EXPECT_TRUE(checkExecutable(testing::hostELF("payload")).ok());
}

TEST(CheckExecutableTest, TheMessageNamesTheSystemAndWhatIsWrong) {
  base::Status st = checkExecutable("#!/bin/sh\nexit 0\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the new zv is not an executable for " + buildOS() + "/" + buildArch() +
                                      ": it is a script, not " + kOwnKind + " \u2014 nothing was replaced");
  st = checkExecutable("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the new zv is not an executable for " + buildOS() + "/" + buildArch() +
                                      ": it is an empty file, not " + kOwnKind +
                                      " \u2014 nothing was replaced");
}

}  // namespace
}  // namespace zv::selfupdate
