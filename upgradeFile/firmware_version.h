// Whether a board that runs one firmware version takes a signed package of
// another: never an older one, unless its signed manifest allows that.
#ifndef NORV_UPGRADEFILE_FIRMWARE_VERSION_H
#define NORV_UPGRADEFILE_FIRMWARE_VERSION_H

#include <cstdint>
#include <string>

#include "upgradeFile/signature_format.h"

namespace norv::upgradeFile {

struct InstalledVersion {
  bool recorded = false;  // no record: no version is installed yet
  uint64_t version = 0;
};

enum class VersionVerdict {
  kInstall,    // nothing recorded, the same version or a higher one
  kDowngrade,  // a lower version whose manifest allows a downgrade
  kOlder,      // a lower version: refused
};

// A manifest of format 1 is version 0.
VersionVerdict JudgeFirmwareVersion(const Manifest& manifest, const InstalledVersion& installed);

// "version N is older than the installed version M".
std::string OlderVersionCause(uint64_t packageVersion, uint64_t installedVersion);

}  // namespace norv::upgradeFile

#endif
