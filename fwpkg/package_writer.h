// Writes upgrade packages (the layout is in upgradeFile/package_format.h)
// from files on disk: the contents are streamed into the package (no file
// is read whole), which is put in place atomically: a temporary file in the
// target's directory, synced and renamed. fwpkg/package_builder.h
// assembles one in memory instead.
#ifndef NORV_FWPKG_PACKAGE_WRITER_H
#define NORV_FWPKG_PACKAGE_WRITER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fwpkg/header_encoding.h"

namespace norv::fwpkg {

// One entry whose data is the contents of a file.
struct FileEntry {
  std::string sourcePath;
  EntryHeaderFields fields;
};

// The size of the regular file at `path`. It is opened (without waiting on
// a FIFO), so that a source that cannot be read is found before any output
// exists. Fails with one line that starts with `name`: "cannot open",
// "cannot read" or "not a regular file".
bool RegularFileSize(const std::string& path, const std::string& name, uint64_t* size,
                     std::string* error);

// Told the bytes of the package written so far and its whole size.
using PackageProgress = std::function<void(uint64_t written, uint64_t packageSize)>;

// Writes the package to `outputPath` through a temporary file in the same
// directory, fsynced and renamed into place; on failure nothing is left
// under either name. Fails (with one line naming the file and the cause)
// on an empty entry list, unreadable or non-regular sources, an entry of
// 4 GiB or more, a total or offset that does not fit in 32 bits, a text
// longer than its field, a source that changes size while it is copied,
// and any write error.
bool WritePackageFile(const std::string& outputPath,
                      const PackageHeaderFields& header,
                      const std::vector<FileEntry>& entries,
                      std::string* error, const PackageProgress& progress = {});

}  // namespace norv::fwpkg

#endif
