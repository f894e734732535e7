// What the board's fwinstall does with an upgrade package, fixed in it: where
// it looks for one, which file it takes, which packages it deletes as stale,
// where it unpacks each entry, what it then runs, which keys it trusts and
// where it records the firmware version it installed.
// fwinstall acts on these; fwpkg tells the builders of packages about them;
// the space cleanup deletes what an earlier upgrade left at the targets; the
// tests build packages and boards to them.
#ifndef NORV_UPGRADEFILE_BOARD_CONTRACT_H
#define NORV_UPGRADEFILE_BOARD_CONTRACT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "upgradeFile/upgrade_file.h"

namespace norv::upgradeFile {

// The directories searched, in this order, each written with its trailing
// slash. The stale packages of the second are deleted before the search.
constexpr char kRamdiskDirectory[] = "/tmp/ramdisk/";
constexpr char kTmpDirectory[] = "/tmp/";
// The first two characters of the name of every package, found or stale.
constexpr char kPackagePrefix[] = "ud";
// "DIRECTORY/NAME" is formed in a buffer of this size, so a candidate path
// is cut to 31 characters.
constexpr size_t kCandidatePathSize = 32;
// An upgrade file is strictly larger (25 MiB); the space cleanup makes at
// least as much room on "/".
constexpr uint32_t kMinimumUpgradeFileSize = 26214400;

// The targets of the entries, and what fwinstall hands to treecheck.
constexpr char kTreecheckPath[] = "/tmp/treecheck";
constexpr char kSqliteLibraryPath[] = "/usr/lib/libsqlite3.so.0.8.6";
constexpr char kKernelImagePath[] = "/tmp/kernel_image";
constexpr char kKestraADeviceTreePath[] = "/tmp/kestraA_dtb_image";
constexpr char kKestraBDeviceTreePath[] = "/tmp/kestraB_dtb_image";
constexpr char kDatabasePath[] = "/tmp/filesystem.db";

struct ExtractionTarget {
  unsigned int entry;
  const char* path;
  // The SQLite library is replaced whole: until the new one is complete and
  // verified, the board keeps the old one. The targets in /tmp are files
  // of fwinstall's own, made anew, whatever another user put there first.
  TargetWrite write;
};

// In the order of writing; entries 0 and 1 are never written.
constexpr ExtractionTarget kExtractionTargets[] = {
    {2, kTreecheckPath, TargetWrite::kFresh},
    {3, kSqliteLibraryPath, TargetWrite::kReplace},
    {4, kKernelImagePath, TargetWrite::kFresh},
    {5, kKestraADeviceTreePath, TargetWrite::kFresh},
    {6, kKestraBDeviceTreePath, TargetWrite::kFresh},
    {7, kDatabasePath, TargetWrite::kFresh},
};

// The number of entries a package must hold for every target to be written.
constexpr size_t EntriesNeeded() {
  size_t count = 0;
  for (const ExtractionTarget& target : kExtractionTargets) {
    if (target.entry + 1 > count) count = target.entry + 1;
  }
  return count;
}

// "/tmp/treecheck /tmp/kernel_image /tmp/filesystem.db", run through the
// shell once every entry is unpacked.
inline std::string TreecheckCommand() {
  return std::string(kTreecheckPath) + " " + kKernelImagePath + " " + kDatabasePath;
}

// The public keys that packages must be signed with, one PEM file each. No
// directory, or an empty one, means no key: packages then need no signature.
constexpr char kTrustedKeyDirectory[] = "/etc/fwinstall/keys/";

// On a board with a key: the firmware version the board runs, one decimal
// number and a line end, written by a run that installed a signed package.
// No filesystem database may list it (fwpkg build refuses a tree that holds
// it), so that no upgrade overwrites it.
constexpr char kInstalledVersionPath[] = "/etc/fwinstall/installed-version";

}  // namespace norv::upgradeFile

#endif
