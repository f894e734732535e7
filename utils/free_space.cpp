// Free space on a mounted filesystem.
#include "utils/free_space.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>

namespace norv::upgrader::utils {

namespace {

// Blocks times block size, saturated at the 32-bit maximum so that a large
// disk never looks nearly full. The test avoids any overflow of the product.
unsigned int ClampedFreeBytes(uint64_t blocks, uint64_t blockSize) {
  if (blockSize != 0 && blocks > UINT32_MAX / blockSize) return UINT32_MAX;
  return static_cast<unsigned int>(blocks * blockSize);
}

}  // namespace

bool MountFreeSpace(std::string path, unsigned int& freeBytes) {
  // Space released by deletions just before must be counted.
  sync();
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  freeBytes = ClampedFreeBytes(vfs.f_bavail, vfs.f_bsize);
  return true;
}

}  // namespace norv::upgrader::utils
