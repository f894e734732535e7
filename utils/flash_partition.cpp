#include "utils/flash_partition.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace norv::upgrader::utils {

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string Failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Closes the descriptor on every path.
class Descriptor {
 public:
  explicit Descriptor(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

struct Geometry {
  uint64_t size = 0;
  uint32_t eraseBlock = 0;  // 0: a regular file, which has no bad blocks
};

bool ReadGeometry(int fd, const std::string& device, Geometry* geometry, std::string* err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = Failure("cannot look at " + device, errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    geometry->size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  mtd_info_user info;
  if (!S_ISCHR(st.st_mode) || ioctl(fd, MEMGETINFO, &info) != 0) {
    *err = device + " is no MTD device";
    return false;
  }
  geometry->size = info.size;
  geometry->eraseBlock = info.erasesize;
  return true;
}

// Reads exactly `count` bytes at `offset`; false with errno, or with errno 0
// at the end of the file.
bool ReadAt(int fd, char* buffer, size_t count, uint64_t offset) {
  while (count > 0) {
    ssize_t n = pread(fd, buffer, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    buffer += n;
    count -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The partition's bytes in the order nandwrite fills them: erase block
// after erase block, bad ones passed over.
class LaidOutBytes {
 public:
  LaidOutBytes(int fd, const Geometry& geometry) : fd_(fd), geometry_(geometry) {}

  // The next `count` bytes; false, with the cause, when the partition ends
  // first or cannot be read. A piece never straddles an erase block.
  bool Next(char* buffer, size_t count, std::string* err) {
    while (count > 0) {
      SkipBadBlocks();
      uint64_t room = geometry_.size - std::min(offset_, geometry_.size);
      if (geometry_.eraseBlock != 0 && room != 0) {
        room = std::min<uint64_t>(room, geometry_.eraseBlock - offset_ % geometry_.eraseBlock);
      }
      if (room == 0) {
        *err = "it ends at byte " + std::to_string(offset_);
        return false;
      }
      size_t piece = static_cast<size_t>(std::min<uint64_t>(room, count));
      if (!ReadAt(fd_, buffer, piece, offset_)) {
        *err = Failure("it cannot be read at byte " + std::to_string(offset_), errno == 0 ? EIO : errno);
        return false;
      }
      buffer += piece;
      count -= piece;
      offset_ += piece;
    }
    return true;
  }

 private:
  void SkipBadBlocks() {
    if (geometry_.eraseBlock == 0) return;
    while (offset_ < geometry_.size && offset_ % geometry_.eraseBlock == 0) {
      loff_t at = static_cast<loff_t>(offset_);
      if (ioctl(fd_, MEMGETBADBLOCK, &at) <= 0) return;
      offset_ += geometry_.eraseBlock;
    }
  }

  int fd_;
  Geometry geometry_;
  uint64_t offset_ = 0;
};

// Reads up to `count` bytes of the image; -1 with errno on a failure.
ssize_t ReadSome(int fd, char* buffer, size_t count) {
  for (;;) {
    ssize_t n = read(fd, buffer, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

bool PartitionSize(const std::string& device, uint64_t* size, std::string* err) {
  Descriptor fd(device);
  if (fd.Get() < 0) {
    *err = Failure("cannot open " + device, errno);
    return false;
  }
  Geometry geometry;
  if (!ReadGeometry(fd.Get(), device, &geometry, err)) return false;
  *size = geometry.size;
  return true;
}

bool PartitionHolds(const std::string& device, const std::string& image, std::string* err) {
  Descriptor partition(device);
  if (partition.Get() < 0) {
    *err = Failure("cannot read " + device + " back", errno);
    return false;
  }
  Descriptor content(image);
  if (content.Get() < 0) {
    *err = Failure("cannot read " + image, errno);
    return false;
  }
  Geometry geometry;
  if (!ReadGeometry(partition.Get(), device, &geometry, err)) return false;
  LaidOutBytes written(partition.Get(), geometry);
  std::vector<char> wanted(kChunk), found(kChunk);
  for (uint64_t compared = 0;;) {
    ssize_t count = ReadSome(content.Get(), wanted.data(), wanted.size());
    if (count < 0) {
      *err = Failure("cannot read " + image, errno);
      return false;
    }
    if (count == 0) return true;
    const size_t length = static_cast<size_t>(count);
    std::string cause;
    if (!written.Next(found.data(), length, &cause)) {
      *err = device + " does not hold " + image + " after writing: " + cause;
      return false;
    }
    auto differ = std::mismatch(wanted.begin(), wanted.begin() + count, found.begin());
    if (differ.first != wanted.begin() + count) {
      *err = device + " does not hold " + image + " after writing: they differ at byte " +
             std::to_string(compared + static_cast<uint64_t>(differ.first - wanted.begin()));
      return false;
    }
    compared += length;
  }
}

}  // namespace norv::upgrader::utils
