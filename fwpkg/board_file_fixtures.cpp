/*
 * Builds test file contents in memory: strings that start with the header bytes of an ELF, zImage
 * or device-tree file and end with the caller's tail. Put writes each number in a chosen byte
 * order, and the builders append fields strictly in file order, since a field's offset is simply
 * the length written so far. ArmProgram and ArmLibrary both go through ElfFile and differ in the
 * interpreter flag and default tail.
 */
#include "fwpkg/board_file_fixtures.h"

#include <cstddef>

#include "fwpkg/entry_content.h"

namespace norv::fwpkg::testing {

namespace {

// Appends `value` in `size` bytes, in the given byte order.
void Put(std::string* out, uint64_t value, size_t size, bool littleEndian) {
  for (size_t i = 0; i < size; ++i) {
    // For 0x1234 in 2 bytes the shifts are 0 then 8 in little-endian order (34 12), and 8 then 0
    // in big-endian order (12 34).
    size_t shift = 8 * (littleEndian ? i : size - 1 - i);
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

}  // namespace

std::string ElfFile(const ElfFields& fields, const std::string& tail) {
  const bool le = fields.littleEndian;
  const size_t address = fields.is64 ? 8 : 4;
  const size_t headerSize = fields.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  const size_t programHeaderSize = fields.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  std::string out(ELFMAG, SELFMAG);
  out.push_back(static_cast<char>(fields.is64 ? ELFCLASS64 : ELFCLASS32));
  out.push_back(static_cast<char>(le ? ELFDATA2LSB : ELFDATA2MSB));
  out.push_back(static_cast<char>(EV_CURRENT));
  out.resize(EI_NIDENT, '\0');
  Put(&out, fields.type, 2, le);
  Put(&out, fields.machine, 2, le);
  Put(&out, EV_CURRENT, 4, le);
  Put(&out, 0, address, le);                                    // e_entry
  // The program header table starts right after the ELF header, so its offset equals the header
  // size: 52 in a 32-bit file.
  Put(&out, fields.interpreter ? headerSize : 0, address, le);  // e_phoff
  Put(&out, 0, address, le);                                    // e_shoff
  Put(&out, fields.flags, 4, le);
  Put(&out, headerSize, 2, le);
  Put(&out, programHeaderSize, 2, le);
  Put(&out, fields.interpreter ? 1 : 0, 2, le);  // e_phnum
  out.resize(headerSize, '\0');                  // no section headers
  if (fields.interpreter) {
    Put(&out, PT_INTERP, 4, le);
    // Only the type is set; the segment's offset and size stay zero, so it names no interpreter
    // path.
    out.resize(headerSize + programHeaderSize, '\0');
  }
  return out + tail;
}

std::string ArmProgram(const std::string& tail) {
  ElfFields fields;
  fields.type = ET_DYN;
  fields.interpreter = true;
  return ElfFile(fields, tail);
}

std::string ArmLibrary(const std::string& tail) {
  ElfFields fields;
  fields.type = ET_DYN;
  return ElfFile(fields, tail);
}

std::string ZImage(const std::string& tail) {
  std::string out(kZImageMagicOffset, '\0');
  Put(&out, kZImageMagic, 4, true);
  return out + tail;
}

std::string DeviceTree(const std::string& tail) {
  std::string out;
  // Device-tree headers are big-endian whatever the machine, unlike the zImage magic above.
  Put(&out, kDeviceTreeMagic, 4, false);
  return out + tail;
}

}  // namespace norv::fwpkg::testing
