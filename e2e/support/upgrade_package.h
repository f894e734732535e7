// Upgrade packages for fwinstall: the entries it installs, padding past the
// size an upgrade file must exceed, and the lines its reader prints.
#ifndef E2E_SUPPORT_UPGRADE_PACKAGE_H
#define E2E_SUPPORT_UPGRADE_PACKAGE_H

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fwpkg/header_encoding.h"
#include "upgradeFile/board_contract.h"

namespace norv::e2e {

// An upgrade file must be larger than this (25 MiB); the space cleanup
// aims for as much free space.
constexpr uint32_t kUpgradeSizeThreshold = upgradeFile::kMinimumUpgradeFileSize;

// Entry data in entry order, entry 0 first.
using PackageEntries = std::vector<std::string>;

// Board paths where fwinstall writes entries 2 to 7, in that order.
constexpr std::array<const char*, std::size(upgradeFile::kExtractionTargets)> EntryTargets() {
  std::array<const char*, std::size(upgradeFile::kExtractionTargets)> paths{};
  for (size_t i = 0; i < paths.size(); ++i) paths[i] = upgradeFile::kExtractionTargets[i].path;
  return paths;
}
constexpr auto kEntryTargets = EntryTargets();
constexpr size_t kFirstInstalledEntry = upgradeFile::kExtractionTargets[0].entry;

// Eight entries with short contents that tell them apart: entry 2 is
// `treecheck` (the program fwinstall runs), entries 5 and 6 device-tree
// images that are not whole 2048-byte pages. Entry 0 is empty; PadTo grows it.
PackageEntries InstallableEntries(const std::string& treecheck);

// Size of the package of these entries: the outer header and, per entry,
// its header and data.
uint64_t PackageSize(const PackageEntries& entries);

// The outer header's total data length for these entries: the sum of their sizes.
uint64_t TotalDataLength(const PackageEntries& entries);

// Grows entry `fillerIndex` with a byte pattern so that the package is
// exactly `totalSize` bytes. False when the other entries leave no room.
bool PadTo(PackageEntries* entries, uint64_t totalSize, size_t fillerIndex = 0);

// `length` bytes of a repeating pattern that no aligned copy can fake.
std::string PatternBytes(size_t length, unsigned seed);

// The package as bytes, entry headers numbered from 0 with the text
// "entryN". `header` may set a total data length that differs from the sum.
std::string BuildPackage(const PackageEntries& entries,
                         const fwpkg::PackageHeaderFields& header = {});
// Offset of entry `index`'s header within BuildPackage's bytes.
uint64_t EntryHeaderOffset(const PackageEntries& entries, size_t index);

// Standard output of a parse that read the outer header and then the first
// `entriesRead` entries completely: "Upgrade file size N", and per entry
// "Read 128 bytes: Total P" and "Bytes to read L". `total` is the header's
// total data length.
std::vector<std::string> ParseLines(const PackageEntries& entries, size_t entriesRead,
                                    uint64_t total);
std::vector<std::string> ParseLines(const PackageEntries& entries);  // the whole package
// "Bytes to extract L" for entries 2 .. 2+count-1.
std::vector<std::string> ExtractLines(const PackageEntries& entries, size_t count = 6);

// Lines joined, each ended by a line end.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace norv::e2e

#endif
