// Where the entries of an upgrade file are unpacked, in the order of writing.
// Entries 0 and 1 are never written.
#ifndef NORV_UPGRADER_EXTRACTION_TARGETS_H
#define NORV_UPGRADER_EXTRACTION_TARGETS_H

#include <cstddef>

#include "upgradeFile/upgrade_file.h"

namespace norv::upgrader {

struct ExtractionTarget {
  unsigned int entry;
  const char* path;
  // The SQLite library is replaced whole: until the new one is complete and
  // verified, the board keeps the old one. The targets in /tmp are written
  // in place, never through a link planted there.
  upgradeFile::TargetWrite write;
};

constexpr ExtractionTarget kExtractionTargets[] = {
    {2, "/tmp/treecheck", upgradeFile::TargetWrite::kInPlace},
    {3, "/usr/lib/libsqlite3.so.0.8.6", upgradeFile::TargetWrite::kReplace},
    {4, "/tmp/kernel_image", upgradeFile::TargetWrite::kInPlace},
    {5, "/tmp/kestraA_dtb_image", upgradeFile::TargetWrite::kInPlace},
    {6, "/tmp/kestraB_dtb_image", upgradeFile::TargetWrite::kInPlace},
    {7, "/tmp/filesystem.db", upgradeFile::TargetWrite::kInPlace},
};

// The number of entries a package must hold for every target to be written.
constexpr size_t EntriesNeeded() {
  size_t count = 0;
  for (const ExtractionTarget& target : kExtractionTargets) {
    if (target.entry + 1 > count) count = target.entry + 1;
  }
  return count;
}

}  // namespace norv::upgrader

#endif
