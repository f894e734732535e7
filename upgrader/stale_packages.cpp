#include "upgrader/stale_packages.h"

#include <fcntl.h>
#include <unistd.h>

#include "upgradeFile/board_contract.h"
#include "utils/remove_entry.h"

namespace norv::upgrader {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares as unequal, so "u" does not start with "ud".
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

uint32_t StalePackageTimeStamp(time_t now) {
  return static_cast<uint32_t>(now) / 1000u;
}

std::array<std::string, 3> KeptPackagePrefixes(uint32_t timeStamp) {
  const std::string prefix = upgradeFile::kPackagePrefix;
  return {prefix + std::to_string(timeStamp),
          prefix + std::to_string(static_cast<uint32_t>(timeStamp - 1u)),
          prefix + std::to_string(static_cast<uint32_t>(timeStamp + 1u))};
}

bool IsStalePackageName(const std::string& name, uint32_t timeStamp) {
  if (!StartsWith(name, upgradeFile::kPackagePrefix)) return false;
  for (const std::string& kept : KeptPackagePrefixes(timeStamp)) {
    // Only the beginning has to match: for T = 170, "ud170123" is kept, while "ud17" is stale.
    if (StartsWith(name, kept)) return false;
  }
  return true;
}

void RemoveStalePackages(const std::string& directory, uint32_t timeStamp) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (const std::string& name : utils::ListEntryNames(fd)) {
    if (IsStalePackageName(name, timeStamp)) utils::RemoveEntryAt(fd, name.c_str());
  }
  close(fd);
}

}  // namespace norv::upgrader
