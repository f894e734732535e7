#include "upgrader/upgrade_search.h"

#include <cstdio>

namespace norv::upgrader {

bool HasUpgradeFilePrefix(const char* name) {
  return name[0] == 'u' && name[1] == 'd';
}

void FormCandidatePath(char (&buffer)[kCandidatePathSize], const std::string& directory,
                       const char* name) {
  std::snprintf(buffer, sizeof buffer, "%s/%s", directory.c_str(), name);
}

bool IsUpgradeFileSize(off_t size) { return size > kMinimumUpgradeFileSize; }

}  // namespace norv::upgrader
