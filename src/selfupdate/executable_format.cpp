// The checks read only the fixed headers of each format: enough to tell that
// the kernel (or loader) of this system would start the file on this
// processor, which is what a file taken from a hostile or broken release
// usually is not (a script, an empty file, another system's build).
#include "selfupdate/executable_format.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "selfupdate/update.h"

namespace zv::selfupdate {
namespace {

uint16_t u16(std::string_view b, size_t at, bool little) {
  auto byte = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(b[at + i])); };
  return little ? static_cast<uint16_t>(byte(0) | byte(1) << 8)
                : static_cast<uint16_t>(byte(0) << 8 | byte(1));
}

uint32_t u32(std::string_view b, size_t at, bool little) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return little ? byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24
                : byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::string elfMachine(uint16_t m) {
  switch (m) {
    case 3:
      return "x86 (machine 3)";
    case 8:
      return "MIPS (machine 8)";
    case 20:
      return "PowerPC (machine 20)";
    case 21:
      return "PowerPC 64 (machine 21)";
    case 22:
      return "S/390 (machine 22)";
    case 40:
      return "ARM (machine 40)";
    case 62:
      return "x86-64 (machine 62)";
    case 183:
      return "AArch64 (machine 183)";
    case 243:
      return "RISC-V (machine 243)";
    case 258:
      return "LoongArch (machine 258)";
    default:
      return fmt::format("machine {}", m);
  }
}

std::string peMachine(uint16_t m) {
  switch (m) {
    case 0x14c:
      return "x86 (machine 0x14c)";
    case 0x1c4:
      return "ARM (machine 0x1c4)";
    case 0x8664:
      return "x86-64 (machine 0x8664)";
    case 0xaa64:
      return "ARM64 (machine 0xaa64)";
    default:
      return fmt::format("machine {:#x}", m);
  }
}

std::string machOCPU(uint32_t cpu) {
  switch (cpu) {
    case 7:
      return "x86 (cputype 7)";
    case 12:
      return "ARM (cputype 12)";
    case 0x01000007:
      return "x86-64 (cputype 0x1000007)";
    case 0x0100000c:
      return "ARM64 (cputype 0x100000c)";
    default:
      return fmt::format("cputype {:#x}", cpu);
  }
}

std::string words(uint8_t wordClass) { return wordClass == 1 ? "32-bit" : "64-bit"; }
std::string order(uint8_t byteOrder) { return byteOrder == 1 ? "little-endian" : "big-endian"; }

constexpr uint32_t kMachO32 = 0xfeedface, kMachO64 = 0xfeedfacf, kFat32 = 0xcafebabe, kFat64 = 0xcafebabf;

}  // namespace

std::string describeFile(std::string_view b) {
  if (b.empty()) return "an empty file";
  if (b.starts_with("\x7f"
                    "ELF"))
    return "an ELF file";
  if (b.starts_with("MZ")) return "a Windows (PE) file";
  if (b.size() >= 4) {
    uint32_t le = u32(b, 0, true), be = u32(b, 0, false);
    if (le == kMachO32 || le == kMachO64 || be == kMachO32 || be == kMachO64 || be == kFat32 || be == kFat64)
      return "a Mach-O file";
  }
  if (b.starts_with("#!")) return "a script";
  if (b.starts_with("\x1f\x8b")) return "gzip-compressed data";
  if (b.starts_with("PK\x03\x04")) return "a zip archive";
  return fmt::format("a file of unknown format (it starts with {})", base::quote(b.substr(0, 8)));
}

base::Status checkELF(std::string_view b, const ELFTarget& want) {
  if (!b.starts_with("\x7f"
                     "ELF"))
    return base::errorf("it is {}, not an ELF executable", describeFile(b));
  if (b.size() < 16) return base::errorf("it ends inside its ELF header ({} bytes)", b.size());
  const uint8_t wordClass = static_cast<uint8_t>(b[4]), byteOrder = static_cast<uint8_t>(b[5]);
  if (wordClass != 1 && wordClass != 2)
    return base::errorf("it is an ELF file of unknown class {}", wordClass);
  if (byteOrder != 1 && byteOrder != 2)
    return base::errorf("it is an ELF file of unknown byte order {}", byteOrder);
  if (wordClass != want.wordClass)
    return base::errorf("it is a {} ELF file; this system runs {} ones", words(wordClass),
                        words(want.wordClass));
  if (byteOrder != want.byteOrder)
    return base::errorf("it is a {} ELF file; this system runs {} ones", order(byteOrder),
                        order(want.byteOrder));
  const size_t header = wordClass == 1 ? 52 : 64;
  if (b.size() < header) return base::errorf("it ends inside its ELF header ({} bytes)", b.size());
  const bool little = byteOrder == 1;
  switch (uint16_t type = u16(b, 16, little)) {
    case 2:  // ET_EXEC
    case 3:  // ET_DYN: a position-independent executable
      break;
    case 1:
      return base::newError("it is an ELF relocatable object, not an executable");
    case 4:
      return base::newError("it is an ELF core dump, not an executable");
    default:
      return base::errorf("it is an ELF file of type {}, not an executable", type);
  }
  if (uint16_t machine = u16(b, 18, little); want.machine != 0 && machine != want.machine)
    return base::errorf("it is an ELF executable for {}; this system runs {}", elfMachine(machine),
                        elfMachine(want.machine));
  return {};
}

base::Status checkPE(std::string_view b, const PETarget& want) {
  if (!b.starts_with("MZ")) return base::errorf("it is {}, not a Windows executable", describeFile(b));
  if (b.size() < 64) return base::errorf("it ends inside its DOS header ({} bytes)", b.size());
  const uint32_t pe = u32(b, 0x3c, true);
  if (pe > b.size() || b.size() - pe < 24 || b.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return base::newError("it has a DOS header but no PE header");
  const uint16_t machine = u16(b, pe + 4, true), flags = u16(b, pe + 22, true);
  if ((flags & 0x0002) == 0 || (flags & 0x2000) != 0)  // IMAGE_FILE_EXECUTABLE_IMAGE, IMAGE_FILE_DLL
    return base::newError("it is a PE file but not an executable image");
  if (want.machine != 0 && machine != want.machine)
    return base::errorf("it is a Windows executable for {}; this system runs {}", peMachine(machine),
                        peMachine(want.machine));
  return {};
}

base::Status checkMachO(std::string_view b, const MachOTarget& want) {
  if (b.size() < 8) return base::errorf("it is {}, not a Mach-O executable", describeFile(b));
  const uint32_t be = u32(b, 0, false);
  if (be == kFat32 || be == kFat64) {
    // A universal file: big-endian slice headers, one per processor.
    const size_t entry = be == kFat32 ? 20 : 32;
    const uint32_t n = u32(b, 4, false);
    if (n == 0 || n > (b.size() - 8) / entry)
      return base::newError("it is a universal Mach-O file with a broken header");
    std::string has;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t cpu = u32(b, 8 + i * entry, false);
      if (want.cpuType == 0 || cpu == want.cpuType) return {};
      has += (has.empty() ? "" : ", ") + machOCPU(cpu);
    }
    return base::errorf("it is a universal Mach-O file for {}; this system runs {}", has,
                        machOCPU(want.cpuType));
  }
  const uint32_t le = u32(b, 0, true);
  bool little;
  if (le == kMachO32 || le == kMachO64)
    little = true;
  else if (be == kMachO32 || be == kMachO64)
    little = false;
  else
    return base::errorf("it is {}, not a Mach-O executable", describeFile(b));
  if (b.size() < 28) return base::errorf("it ends inside its Mach-O header ({} bytes)", b.size());
  if (uint32_t type = u32(b, 12, little); type != 2)  // MH_EXECUTE
    return base::errorf("it is a Mach-O file of type {}, not an executable", type);
  if (uint32_t cpu = u32(b, 4, little); want.cpuType != 0 && cpu != want.cpuType)
    return base::errorf("it is a Mach-O executable for {}; this system runs {}", machOCPU(cpu),
                        machOCPU(want.cpuType));
  return {};
}

base::Status checkExecutable(std::string_view bytes) {
  base::Status st;
#if defined(_WIN32)
#if defined(_M_X64) || defined(__x86_64__)
  st = checkPE(bytes, {0x8664});
#elif defined(_M_ARM64) || defined(__aarch64__)
  st = checkPE(bytes, {0xaa64});
#elif defined(_M_IX86) || defined(__i386__)
  st = checkPE(bytes, {0x14c});
#else
  st = checkPE(bytes, {0});
#endif
#elif defined(__APPLE__)
#if defined(__x86_64__)
  st = checkMachO(bytes, {0x01000007});
#elif defined(__aarch64__) || defined(__arm64__)
  st = checkMachO(bytes, {0x0100000c});
#else
  st = checkMachO(bytes, {0});
#endif
#elif defined(__ELF__)
  ELFTarget want;
  want.wordClass = sizeof(void*) == 8 ? 2 : 1;
  want.byteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 2;
#if defined(__x86_64__)
  want.machine = 62;
#elif defined(__aarch64__)
  want.machine = 183;
#elif defined(__i386__)
  want.machine = 3;
#elif defined(__arm__)
  want.machine = 40;
#elif defined(__riscv)
  want.machine = 243;
#elif defined(__powerpc64__)
  want.machine = 21;
#elif defined(__powerpc__)
  want.machine = 20;
#elif defined(__s390__)
  want.machine = 22;
#elif defined(__loongarch__)
  want.machine = 258;
#elif defined(__mips__)
  want.machine = 8;
#endif
  st = checkELF(bytes, want);
#else
  (void)bytes;
#endif
  if (st.ok()) return st;
  return base::wrapf(st.error(), "the new zv is not an executable for {}/{}: {} \u2014 nothing was replaced",
                     buildOS(), buildArch(), st.error().message());
}

}  // namespace zv::selfupdate
