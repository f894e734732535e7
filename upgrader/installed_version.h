// The record of the firmware version a board with a key runs: one decimal
// number and a line end in one small file, replaced whole.
#ifndef NORV_UPGRADER_INSTALLED_VERSION_H
#define NORV_UPGRADER_INSTALLED_VERSION_H

#include <cstdint>
#include <string>

#include "upgradeFile/firmware_version.h"

namespace norv::upgrader {

// A missing file is no record: no version is installed yet. Anything else
// that is not a regular file holding one decimal number of at most 64 bits
// and a line end, or that cannot be read, gives false with *cause naming
// the path and what it is instead.
bool ReadInstalledVersion(const std::string& path, upgradeFile::InstalledVersion* installed,
                          std::string* cause);

// Writes the record beside `path`, syncs it, renames it into place and
// syncs the directory: `path` holds the old record or the new one, never
// a part. On failure *cause says why and `path` is as it was.
bool WriteInstalledVersion(const std::string& path, uint64_t version, std::string* cause);

}  // namespace norv::upgrader

#endif
