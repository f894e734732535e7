#include "utils/flash_image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "utils/flash_partition.h"
#include "utils/process.h"

namespace norv::upgrader::utils {

namespace {

bool Fits(const std::string& image, const std::string& device, const FlashAccess& access,
          std::string* cause) {
  uint64_t length = 0;
  uint64_t room = 0;
  if (!access.imageSize(image, &length, cause) || !access.partitionSize(device, &room, cause)) {
    return false;
  }
  if (length <= room) return true;
  *cause = image + " is " + std::to_string(length) + " bytes, more than the " +
           std::to_string(room) + " bytes of " + device;
  return false;
}

bool ImageFileSize(const std::string& path, uint64_t* size, std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *err = "cannot look at " + path + ": " + std::strerror(errno);
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool Ran(const FlashTool& tool, std::string* cause) {
  const std::string failure = process::ProgramFailure(tool.run(), tool.byShell);
  if (failure.empty()) return true;
  *cause = std::string(tool.name) + " " + failure;
  return false;
}

}  // namespace

FlashAccess BoardFlashAccess() {
  return FlashAccess{ImageFileSize, PartitionSize, PartitionHolds};
}

bool FlashImage(const std::string& image, const std::string& device, const FlashTool& erase,
                const FlashTool& write, const FlashAccess& access, std::string* cause) {
  return Fits(image, device, access, cause) && Ran(erase, cause) && Ran(write, cause) &&
         access.readBack(device, image, cause);
}

}  // namespace norv::upgrader::utils
