// Where the entries of an upgrade file are unpacked, in the order of writing.
// Entries 0 and 1 are never written.
#ifndef NORV_UPGRADER_EXTRACTION_TARGETS_H
#define NORV_UPGRADER_EXTRACTION_TARGETS_H

namespace norv::upgrader {

struct ExtractionTarget {
  unsigned int entry;
  const char* path;
};

constexpr ExtractionTarget kExtractionTargets[] = {
    {2, "/tmp/treecheck"},
    {3, "/usr/lib/libsqlite3.so.0.8.6"},
    {4, "/tmp/kernel_image"},
    {5, "/tmp/kestraA_dtb_image"},
    {6, "/tmp/kestraB_dtb_image"},
    {7, "/tmp/filesystem.db"},
};

}  // namespace norv::upgrader

#endif
