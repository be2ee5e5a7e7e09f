// Whether the bytes about to be installed are an executable this system can
// run: the right object format, word size, byte order and processor. A file
// that fails here would leave `zv` unable to start, and so unable to update
// itself again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::selfupdate {

// What an ELF executable must say to run here.
struct ELFTarget {
  uint8_t wordClass = 0;  // EI_CLASS: 1 for 32-bit, 2 for 64-bit
  uint8_t byteOrder = 0;  // EI_DATA: 1 for little-endian, 2 for big-endian
  uint16_t machine = 0;   // e_machine
};

// What a PE (Windows) executable must say to run here.
struct PETarget {
  uint16_t machine = 0;  // IMAGE_FILE_HEADER.Machine
};

// What a Mach-O executable must say to run here (a universal file qualifies
// when one of its slices does).
struct MachOTarget {
  uint32_t cpuType = 0;  // cputype, with CPU_ARCH_ABI64 for 64-bit processors
};

// Each check fails with what is wrong: "<what it is>; this system runs <what it needs>".
[[nodiscard]] base::Status checkELF(std::string_view bytes, const ELFTarget& want);
[[nodiscard]] base::Status checkPE(std::string_view bytes, const PETarget& want);
[[nodiscard]] base::Status checkMachO(std::string_view bytes, const MachOTarget& want);

// The check for the system and processor this build was made for; on a system
// it knows no format for, every file passes. Failure: "the new zv is not an
// executable for <os>/<arch>: <what is wrong> — nothing was replaced".
[[nodiscard]] base::Status checkExecutable(std::string_view bytes);

// The kind of file bytes look like, for the messages: "an ELF file", "a script", ...
std::string describeFile(std::string_view bytes);

}  // namespace zv::selfupdate
