#include "upgradeFile/firmware_version.h"

namespace norv::upgradeFile {

VersionVerdict JudgeFirmwareVersion(const Manifest& manifest, const InstalledVersion& installed) {
  if (!installed.recorded || manifest.firmwareVersion >= installed.version) return VersionVerdict::kInstall;
  return manifest.allowDowngrade ? VersionVerdict::kDowngrade : VersionVerdict::kOlder;
}

std::string OlderVersionCause(uint64_t packageVersion, uint64_t installedVersion) {
  return "version " + std::to_string(packageVersion) + " is older than the installed version " +
         std::to_string(installedVersion);
}

}  // namespace norv::upgradeFile
