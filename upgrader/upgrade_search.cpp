/*
 * Scans a directory in one pass, putting the cheap test first: the name is compared, then the path
 * is formed and logged, and only then is the file looked up for its size. The first entry to pass
 * ends the scan.
 */
#include "upgrader/upgrade_search.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>

namespace norv::upgrader {

bool HasUpgradeFilePrefix(const char* name) {
  // The array's terminating NUL is left out of the count; with it, only a name equal to the prefix
  // would match.
  return std::strncmp(name, upgradeFile::kPackagePrefix, sizeof upgradeFile::kPackagePrefix - 1) == 0;
}

void FormCandidatePath(char (&buffer)[kCandidatePathSize], const std::string& directory,
                       const char* name) {
  // As snprintf forms it: a longer path is cut to the buffer.
  const std::string whole = std::string(directory.c_str()) + "/" + name;
  const size_t kept = std::min(whole.size(), sizeof buffer - 1);
  std::memcpy(buffer, whole.data(), kept);
  buffer[kept] = '\0';
}

bool IsUpgradeFileSize(off_t size) { return size > upgradeFile::kMinimumUpgradeFileSize; }

bool FindUpgradeFile(const std::string& directory, std::string& upgradeFilePath) {
  DIR* listing = opendir(directory.c_str());
  if (!listing) return false;
  while (dirent* entry = readdir(listing)) {
    if (!HasUpgradeFilePrefix(entry->d_name)) continue;
    char candidate[kCandidatePathSize];
    FormCandidatePath(candidate, directory, entry->d_name);
    syslog(LOG_ERR, "Checking %s\n", candidate);
    struct stat status;
    // An entry that cannot be looked up, such as a dangling link, is passed over and the scan goes
    // on.
    if (stat(candidate, &status) != 0) continue;
    if (IsUpgradeFileSize(status.st_size)) {
      upgradeFilePath = candidate;
      closedir(listing);
      return true;
    }
  }
  closedir(listing);
  return false;
}

}  // namespace norv::upgrader
