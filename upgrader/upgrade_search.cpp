#include "upgrader/upgrade_search.h"

#include <cstdio>
#include <cstring>

namespace norv::upgrader {

bool HasUpgradeFilePrefix(const char* name) {
  return std::strncmp(name, upgradeFile::kPackagePrefix, sizeof upgradeFile::kPackagePrefix - 1) == 0;
}

void FormCandidatePath(char (&buffer)[kCandidatePathSize], const std::string& directory,
                       const char* name) {
  std::snprintf(buffer, sizeof buffer, "%s/%s", directory.c_str(), name);
}

bool IsUpgradeFileSize(off_t size) { return size > upgradeFile::kMinimumUpgradeFileSize; }

}  // namespace norv::upgrader
