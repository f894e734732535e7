#include "utils/flash_image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "utils/flash_partition.h"
#include "utils/process.h"

namespace norv::upgrader::utils {

namespace {

bool Fits(const std::string& image, const std::string& device, const PartitionAccess& partition,
          std::string* cause) {
  struct stat st;
  if (stat(image.c_str(), &st) != 0) {
    *cause = "cannot look at " + image + ": " + std::strerror(errno);
    return false;
  }
  uint64_t room = 0;
  if (!partition.size(device, &room, cause)) return false;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length <= room) return true;
  *cause = image + " is " + std::to_string(length) + " bytes, more than the " +
           std::to_string(room) + " bytes of " + device;
  return false;
}

bool Ran(const FlashTool& tool, std::string* cause) {
  const std::string failure = process::ProgramFailure(tool.run(), tool.byShell);
  if (failure.empty()) return true;
  *cause = std::string(tool.name) + " " + failure;
  return false;
}

}  // namespace

PartitionAccess BoardPartitions() {
  return PartitionAccess{PartitionSize, PartitionHolds};
}

bool FlashImage(const std::string& image, const std::string& device, const FlashTool& erase,
                const FlashTool& write, const PartitionAccess& partition, std::string* cause) {
  return Fits(image, device, partition, cause) && Ran(erase, cause) && Ran(write, cause) &&
         partition.holds(device, image, cause);
}

}  // namespace norv::upgrader::utils
