/*
 * Decides from the first 4096 bytes of a file whether it is what a package entry calls for.
 * CheckEntryContent reads those bytes and asks Fits for the verdict; only on a mismatch do
 * Describe and Wanted supply the two halves of the message. The byte readers Word, HalfWord and
 * Address take the byte order as an argument, because an ELF file states its own, while a zImage
 * is read as little-endian and a device tree as big-endian. They do no length check, so that must
 * come before the call.
 */
#include "fwpkg/entry_content.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace norv::fwpkg {

namespace {

// Holds every magic number below, and the program headers that follow an
// ELF header.
constexpr size_t kStartSize = 4096;
constexpr uint32_t kUImageMagic = 0x27051956;  // U-Boot's legacy image, big-endian
const char kSqliteMagic[] = "SQLite format 3";  // and its NUL

// Gathers the value from its most significant byte down, so a little-endian word is walked from
// its last byte to its first: 18 28 6f 01 gives 0x016f2818. The four bytes from `offset` must
// exist.
uint32_t Word(const std::string& bytes, size_t offset, bool littleEndian) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    // Plain char may be signed; without the cast a byte such as 0xd0 would be sign-extended and
    // the OR would set all the higher bits.
    uint32_t byte = static_cast<unsigned char>(bytes[offset + (littleEndian ? 3 - i : i)]);
    value = value << 8 | byte;
  }
  return value;
}

uint16_t HalfWord(const std::string& bytes, size_t offset, bool littleEndian) {
  uint32_t first = static_cast<unsigned char>(bytes[offset]);
  uint32_t second = static_cast<unsigned char>(bytes[offset + 1]);
  return static_cast<uint16_t>(littleEndian ? second << 8 | first : first << 8 | second);
}

// The length is tested first, so a short file simply does not match. The zImage word at 0x24 needs
// at least 40 bytes.
bool HasWordAt(const std::string& bytes, size_t offset, uint32_t magic, bool littleEndian) {
  return bytes.size() >= offset + 4 && Word(bytes, offset, littleEndian) == magic;
}

// The fields of an ELF header that tell what a file runs on.
struct ElfHeader {
  bool complete = false;  // the header is all there
  bool is64 = false;
  bool littleEndian = false;
  uint16_t type = 0;
  uint16_t machine = 0;
  uint32_t flags = 0;
  bool interpreter = false;  // a PT_INTERP program header: a program, not a library
};

// compare() clamps to the bytes present, so a file shorter than the four magic bytes compares
// unequal.
bool IsElf(const std::string& start) { return start.compare(0, SELFMAG, ELFMAG) == 0; }

// Widens a 32-bit field to 64 bits. A 64-bit field is read as two words, and the byte order also
// decides which of them comes first.
uint64_t Address(const std::string& bytes, size_t offset, bool is64, bool littleEndian) {
  if (!is64) return Word(bytes, offset, littleEndian);
  uint64_t low = Word(bytes, offset + (littleEndian ? 0 : 4), littleEndian);
  uint64_t high = Word(bytes, offset + (littleEndian ? 4 : 0), littleEndian);
  return high << 32 | low;
}

// Whether a program header within `start` names an interpreter; the word
// p_type comes first in both classes.
bool HasInterpreter(const std::string& start, const ElfHeader& header) {
  size_t table = header.is64 ? offsetof(Elf64_Ehdr, e_phoff) : offsetof(Elf32_Ehdr, e_phoff);
  // The entry count e_phnum directly follows e_phentsize, so one offset serves both: 54 and 56 in
  // the 64-bit header, 42 and 44 in the 32-bit one.
  size_t sizes = header.is64 ? offsetof(Elf64_Ehdr, e_phentsize)
                             : offsetof(Elf32_Ehdr, e_phentsize);
  if (start.size() < sizes + 4) return false;
  uint64_t offset = Address(start, table, header.is64, header.littleEndian);
  uint16_t entrySize = HalfWord(start, sizes, header.littleEndian);
  uint16_t count = HalfWord(start, sizes + 2, header.littleEndian);
  // An entry of fewer than 4 bytes cannot hold p_type, and a size of 0 would test the same place
  // over and over.
  for (uint16_t i = 0; i < count && entrySize >= 4; ++i, offset += entrySize) {
    if (offset + 4 > start.size()) return false;
    if (Word(start, static_cast<size_t>(offset), header.littleEndian) == PT_INTERP) return true;
  }
  return false;
}

// Class and byte order come first, since they decide how the other fields are read. A class other
// than ELFCLASS64 is taken as 32-bit, and a data encoding other than ELFDATA2LSB as big-endian.
ElfHeader ReadElfHeader(const std::string& start) {
  ElfHeader header;
  header.is64 = start.size() > EI_CLASS && start[EI_CLASS] == ELFCLASS64;
  header.littleEndian = start.size() > EI_DATA && start[EI_DATA] == ELFDATA2LSB;
  // e_flags lies at 48 or 36, behind e_type and e_machine, so this one length check (52 or 40
  // bytes) covers all three. `complete` promises no more than that.
  size_t flagsOffset = header.is64 ? offsetof(Elf64_Ehdr, e_flags) : offsetof(Elf32_Ehdr, e_flags);
  if (start.size() < flagsOffset + 4) return header;
  header.complete = true;
  // e_type and e_machine sit at 16 and 18 in both classes, so the 32-bit layout serves for either.
  header.type = HalfWord(start, offsetof(Elf32_Ehdr, e_type), header.littleEndian);
  header.machine = HalfWord(start, offsetof(Elf32_Ehdr, e_machine), header.littleEndian);
  header.flags = Word(start, flagsOffset, header.littleEndian);
  header.interpreter = HasInterpreter(start, header);
  return header;
}

// The machine must be tested along with the flag, because the meaning of e_flags bits differs from
// one machine to another.
bool IsArmHardFloat(const ElfHeader& header) {
  return !header.is64 && header.littleEndian && header.machine == EM_ARM &&
         (header.flags & EF_ARM_ABI_FLOAT_HARD) != 0;
}

// Position-independent programs and libraries share ET_DYN; the interpreter entry tells them
// apart, for the message only.
std::string TypeName(const ElfHeader& header) {
  switch (header.type) {
    case ET_EXEC: return "executable";
    case ET_DYN: return header.interpreter ? "position-independent executable" : "shared object";
    case ET_REL: return "relocatable object";
    case ET_CORE: return "core file";
    default: return "file of type " + std::to_string(header.type);
  }
}

std::string MachineName(const ElfHeader& header) {
  switch (header.machine) {
    case EM_ARM:
      if (header.flags & EF_ARM_ABI_FLOAT_HARD) return "ARM, hard-float";
      if (header.flags & EF_ARM_ABI_FLOAT_SOFT) return "ARM, soft-float";
      return "ARM, without a float ABI flag";
    case EM_AARCH64: return "AArch64";
    case EM_X86_64: return "x86-64";
    case EM_386: return "Intel 80386";
    case EM_RISCV: return "RISC-V";
    default: return "machine " + std::to_string(header.machine);
  }
}

std::string DescribeElf(const ElfHeader& header) {
  // Type, machine and flags are still 0 here, so naming them would mislead.
  if (!header.complete) return "an ELF file cut short inside its header";
  return std::string("an ELF ") + (header.is64 ? "64" : "32") + "-bit " +
         (header.littleEndian ? "LSB " : "MSB ") + TypeName(header) + " for " +
         MachineName(header);
}

std::string FirstBytes(const std::string& start) {
  std::string text = "a file that begins with the bytes";
  for (size_t i = 0; i < start.size() && i < 4; ++i) {
    // Exactly a space, two digits and the NUL; the cast below keeps a negative char from printing
    // as eight digits.
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(start[i]));
    text += hex;
  }
  return text;
}

// sizeof counts the NUL, so 16 bytes are compared. The explicit length keeps that NUL in the
// string, which would otherwise end before it.
bool StartsAsSqliteDatabase(const std::string& start) {
  return start.compare(0, sizeof kSqliteMagic, std::string(kSqliteMagic, sizeof kSqliteMagic)) == 0;
}

// What the first bytes of a file say it is.
std::string Describe(const std::string& start) {
  // Tested first, since FirstBytes would end its sentence without naming a byte.
  if (start.empty()) return "an empty file";
  if (IsElf(start)) return DescribeElf(ReadElfHeader(start));
  if (HasWordAt(start, kZImageMagicOffset, kZImageMagic, true)) return "an ARM zImage kernel";
  if (HasWordAt(start, 0, kDeviceTreeMagic, false)) return "a flattened device tree";
  if (HasWordAt(start, 0, kUImageMagic, false)) return "a U-Boot image (uImage)";
  if (StartsAsSqliteDatabase(start)) return "an SQLite database";
  if (start.compare(0, 2, "#!") == 0) return "a script";
  return FirstBytes(start);
}

// ET_DYN passes for a program as well as for a library, whether or not it names an interpreter;
// ET_EXEC passes for a program only.
bool IsElfOfType(const std::string& start, EntryContent expected, bool anyArchitecture) {
  if (!IsElf(start)) return false;
  ElfHeader header = ReadElfHeader(start);
  bool typeFits = header.type == ET_DYN || (expected == EntryContent::kArmProgram &&
                                            header.type == ET_EXEC);
  return header.complete && typeFits && (anyArchitecture || IsArmHardFloat(header));
}

bool Fits(const std::string& start, EntryContent expected, const ContentRules& rules) {
  switch (expected) {
    case EntryContent::kArmProgram:
    case EntryContent::kArmLibrary:
      return IsElfOfType(start, expected, rules.anyArchitecture);
    case EntryContent::kArmKernel:
      return rules.anyArchitecture ||
             HasWordAt(start, kZImageMagicOffset, kZImageMagic, true);
    case EntryContent::kDeviceTree:
      return HasWordAt(start, 0, kDeviceTreeMagic, false);
  }
  return false;
}

// For the kernel this appends " (magic number 0x016f2818 at offset 0x24)", 41 characters.
std::string WithMagic(const char* what, uint32_t magic, size_t offset) {
  char text[64];
  std::snprintf(text, sizeof text, " (magic number 0x%08x at offset 0x%02zx)", magic, offset);
  return what + std::string(text);
}

std::string Wanted(EntryContent expected, const ContentRules& rules) {
  switch (expected) {
    case EntryContent::kArmProgram:
      return rules.anyArchitecture ? "an ELF executable" : "a 32-bit ARM hard-float executable";
    case EntryContent::kArmLibrary:
      return rules.anyArchitecture ? "an ELF shared object"
                                   : "a 32-bit ARM hard-float shared object";
    case EntryContent::kArmKernel:
      return WithMagic("an ARM zImage kernel", kZImageMagic, kZImageMagicOffset);
    case EntryContent::kDeviceTree:
      return WithMagic("a flattened device tree", kDeviceTreeMagic, 0);
  }
  return "";
}

bool ReadStart(const std::string& path, std::string* start, std::string* problem) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *problem = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  char buffer[kStartSize];
  size_t got = 0;
  // One read may deliver less than asked for, so reading goes on until the buffer is full or the
  // file ends. A file under 4096 bytes is no error.
  while (got < sizeof buffer) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *problem = std::string("cannot read: ") + strerror(errno);
      // Closed only after the message is built, since close may change errno.
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  start->assign(buffer, got);
  return true;
}

}  // namespace

// *problem is set only when the result is false, and it does not name `path`; the caller has to
// add that.
bool CheckEntryContent(const std::string& path, EntryContent expected, const ContentRules& rules,
                       std::string* problem) {
  std::string start;
  if (!ReadStart(path, &start, problem)) return false;
  if (Fits(start, expected, rules)) return true;
  *problem = Describe(start) + ", not " + Wanted(expected, rules);
  return false;
}

// A file that cannot be read counts as no database, and the reason is dropped.
bool IsSqliteDatabase(const std::string& path) {
  std::string start;
  std::string problem;
  return ReadStart(path, &start, &problem) && StartsAsSqliteDatabase(start);
}

}  // namespace norv::fwpkg
