// Writing an image to a raw NAND partition (the kernel to /dev/mtd0, the
// device tree to /dev/mtd1): nothing is erased for an image that does not
// fit, nothing is written unless the erase succeeded, and the write counts
// only once the partition reads back as the image.
#ifndef NORV_UPGRADER_UTILS_FLASH_IMAGE_H
#define NORV_UPGRADER_UTILS_FLASH_IMAGE_H

#include <cstdint>
#include <functional>
#include <string>

namespace norv::upgrader::utils {

// One of the board's MTD tools, as a step of the flash.
struct FlashTool {
  const char* name;  // in the cause of a failure: "flash_erase"
  // Runs it and returns its wait status, -1 when it could not be started
  // (system()'s and process::RunProgram's results).
  std::function<int()> run;
  bool byShell = false;  // the status is the shell's (process::ProgramFailure)
};

// How the image and the partition are looked at: the files themselves and
// flash_partition.h on the board.
struct FlashAccess {
  std::function<bool(const std::string& image, uint64_t* size, std::string* err)> imageSize;
  std::function<bool(const std::string& device, uint64_t* size, std::string* err)> partitionSize;
  std::function<bool(const std::string& device, const std::string& image, std::string* err)> readBack;
};
FlashAccess BoardFlashAccess();

// The size check, the erase, the write and the read-back, each only after
// the one before succeeded. False, with the cause of the first failure in
// *cause ("flash_erase failed with status 1", "IMAGE is N bytes, more than
// the M bytes of DEVICE", ...).
bool FlashImage(const std::string& image, const std::string& device, const FlashTool& erase,
                const FlashTool& write, const FlashAccess& access, std::string* cause);

}  // namespace norv::upgrader::utils

#endif
