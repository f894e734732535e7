// Small files of the kinds the board runs and flashes, for the tests of
// fwpkg build and create: ELF headers of any class, byte order, type,
// machine and flags, ARM zImage and device-tree headers.
#ifndef NORV_FWPKG_BOARD_FILE_FIXTURES_H
#define NORV_FWPKG_BOARD_FILE_FIXTURES_H

#include <elf.h>

#include <cstdint>
#include <string>

namespace norv::fwpkg::testing {

struct ElfFields {
  bool is64 = false;
  bool littleEndian = true;
  uint16_t type = ET_EXEC;
  uint16_t machine = EM_ARM;
  uint32_t flags = 0x05000000 | EF_ARM_ABI_FLOAT_HARD;  // EABI version 5, hard-float
  bool interpreter = false;  // one PT_INTERP program header, as a program has
};

// The ELF header (and program header) followed by `tail`.
std::string ElfFile(const ElfFields& fields, const std::string& tail = "");

// What the board runs: a position-independent ARM hard-float program and
// an ARM hard-float shared object.
std::string ArmProgram(const std::string& tail = "program");
std::string ArmLibrary(const std::string& tail = "library");

// 0x24 bytes of code, the zImage magic number, then `tail`.
std::string ZImage(const std::string& tail);
// The device-tree magic number, then `tail`.
std::string DeviceTree(const std::string& tail);

}  // namespace norv::fwpkg::testing

#endif
