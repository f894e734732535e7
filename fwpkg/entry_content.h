// What the board makes of entries 2 to 6 of a package, told from the first
// bytes of the files packed there: treecheck must be a 32-bit ARM
// hard-float ELF executable and the SQLite library such a shared object
// (the ELF header), the kernel an ARM zImage (its magic number at offset
// 0x24) and each device tree a flattened device tree (magic 0xd00dfeed).
#ifndef NORV_FWPKG_ENTRY_CONTENT_H
#define NORV_FWPKG_ENTRY_CONTENT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace norv::fwpkg {

// An ARM zImage holds this word, little-endian, at this offset.
constexpr size_t kZImageMagicOffset = 0x24;
constexpr uint32_t kZImageMagic = 0x016F2818;
// A flattened device tree begins with this word, big-endian.
constexpr uint32_t kDeviceTreeMagic = 0xd00dfeed;

enum class EntryContent {
  kArmProgram,   // ET_EXEC or ET_DYN
  kArmLibrary,   // ET_DYN
  kArmKernel,
  kDeviceTree,
};

// With `anyArchitecture`, an ELF program or shared object for any machine
// passes, and so does any kernel image; a device tree is still checked.
struct ContentRules {
  bool anyArchitecture = false;
};

// False when the file at `path` is not what `expected` asks for, with
// *problem telling what it is instead ("an ELF 64-bit LSB executable for
// x86-64, not a 32-bit ARM hard-float executable"), or why it could not be
// read.
bool CheckEntryContent(const std::string& path, EntryContent expected, const ContentRules& rules,
                       std::string* problem);

// Whether the file at `path` begins as an SQLite database does.
bool IsSqliteDatabase(const std::string& path);

}  // namespace norv::fwpkg

#endif
