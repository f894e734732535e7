// Builds a filesystem database from a root-filesystem directory: the walk,
// the parallel compression and the ordered writing, into an output that
// appears under its name only when complete.
#ifndef NORV_FWPKG_FSDB_BUILDER_H
#define NORV_FWPKG_FSDB_BUILDER_H

#include <cstdint>
#include <string>

#include "fwpkg/tree_walk.h"
#include "fwpkg/xz_encoding.h"

namespace norv::fwpkg {

struct FsdbOptions {
  XzSettings xz;
  unsigned jobs = 0;   // compression threads; 0: one per CPU
  std::string prefix;  // put in front of every stored path
};

struct FsdbSummary {
  uint64_t directories = 0;
  uint64_t files = 0;
  uint64_t links = 0;
  uint64_t contentBytes = 0;
  uint64_t compressedBytes = 0;
};

// The CPUs this process may run on.
unsigned DefaultJobs();

// Writes the database of `listing` to `outputPath` (a temporary beside it,
// synced and renamed into place). On a terminal the progress is shown on
// standard error, on a line that starts with `label`.
bool WriteFilesystemDatabase(const TreeListing& listing, const std::string& outputPath,
                             const FsdbOptions& options, const std::string& label,
                             FsdbSummary* summary, std::string* error);

// Walks `rootfs` and reports on standard error every entry it does not
// store and every mode bit it drops (each line starting with `label`).
bool ListTree(const std::string& rootfs, const FsdbOptions& options, const std::string& label,
              TreeListing* listing, std::string* error);

// ListTree, then WriteFilesystemDatabase.
bool BuildFilesystemDatabase(const std::string& rootfs, const std::string& outputPath,
                             const FsdbOptions& options, const std::string& label,
                             FsdbSummary* summary, std::string* error);

// "3 directories, 10 files, 2 links; 12345 bytes of content, 2345 bytes
// compressed (xz preset 6)".
std::string SummaryText(const FsdbSummary& summary, const XzSettings& xz);

}  // namespace norv::fwpkg

#endif
