/*
 * Works on a flash image through a file descriptor, using positional reads and writes so that the
 * file offset never moves. Erasing and programming check alignment and range first, so a refused
 * request changes nothing. After that they go block by block or page by page, and an I/O failure
 * part way leaves the earlier ones changed. Failures return false with a text in the error
 * argument.
 */
#include "boardsim/nand_image.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "boardsim/fs_util.h"

namespace boardsim {

namespace {

// Carries on after short writes and interrupted calls. A return of zero counts as failure, so the
// loop cannot spin without progress.
bool PwriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// End of file before the full size is a failure, so a page to be programmed must already exist in
// the image.
bool PreadAll(int fd, char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

std::string OldFirmwareBytes(uint64_t offset, size_t length) {
  const size_t patternSize = sizeof kOldFirmwarePattern - 1;
  std::string bytes(length, '\0');
  // The position is reduced to its block first and to the 13-character pattern second. Offset
  // 131072 gives 0 and thus 'O', where the pattern alone would have gone on at index 6.
  for (size_t i = 0; i < length; ++i) bytes[i] = kOldFirmwarePattern[(offset + i) % kEraseBlockSize % patternSize];
  return bytes;
}

bool FillOldFirmware(int fd, uint64_t size, std::string& error) {
  // Any block looks the same, so one chunk of whole blocks serves them all.
  const std::string chunk = OldFirmwareBytes(0, 8 * kEraseBlockSize);
  for (uint64_t at = 0; at < size; at += chunk.size()) {
    // The last chunk is cut to what remains: an image of 524288 bytes is one write of half the 1
    // MiB chunk.
    size_t n = static_cast<size_t>(size - at < chunk.size() ? size - at : chunk.size());
    if (!PwriteAll(fd, chunk.data(), n, at)) {
      error = ErrnoText("writing the flash image");
      return false;
    }
  }
  return true;
}

bool NandErase(int fd, uint64_t deviceSize, uint64_t offset, uint64_t length, std::string& error) {
  if (offset % kEraseBlockSize != 0 || length % kEraseBlockSize != 0) {
    error = "erase range is not a whole number of erase blocks";
    return false;
  }
  // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow. With a device of 524288 bytes and offset 393216, a length of 262144 exceeds
  // the 131072 left.
  if (offset > deviceSize || length > deviceSize - offset) {
    error = "erase range goes beyond the end of the device";
    return false;
  }
  std::vector<char> block(kEraseBlockSize, static_cast<char>(0xFF));
  for (uint64_t at = offset; at < offset + length; at += kEraseBlockSize) {
    if (!PwriteAll(fd, block.data(), block.size(), at)) {
      error = ErrnoText("erasing");
      return false;
    }
  }
  return true;
}

std::string DoesNotFitMessage(uint64_t imageSize, uint64_t deviceSize) {
  return "Image " + std::to_string(imageSize) + " bytes, NAND page " + std::to_string(kPageSize) +
         " bytes, OOB area 64 bytes, device size " + std::to_string(deviceSize) +
         " bytes\nInput file does not fit into device";
}

bool NandProgram(int fd, uint64_t deviceSize, uint64_t offset, const std::string& data, bool pad,
                 std::string& error) {
  if (offset % kPageSize != 0) {
    error = "The start address is not page-aligned !\nThe pagesize of this NAND Flash is 0x800.";
    return false;
  }
  if (!pad && data.size() % kPageSize != 0) {
    error = "Input file is not page-aligned. Use the padding option.";
    return false;
  }
  // Rounds up to whole pages: 3000 bytes become (3000 + 2047) / 2048 = 2 pages, 4096 bytes. The
  // range check uses this padded size, while the message reports the unpadded one.
  uint64_t total = (data.size() + kPageSize - 1) / kPageSize * kPageSize;
  if (offset > deviceSize || total > deviceSize - offset) {
    error = DoesNotFitMessage(data.size(), deviceSize);
    return false;
  }
  std::vector<char> page(kPageSize);
  for (uint64_t done = 0; done < total; done += kPageSize) {
    if (!PreadAll(fd, page.data(), page.size(), offset + done)) {
      error = ErrnoText("reading the flash image");
      return false;
    }
    size_t have = static_cast<size_t>(data.size() - done < kPageSize ? data.size() - done : kPageSize);
    // Only the bytes that have data are combined; the rest of the page goes back as read, the same
    // as AND with 0xFF. For 3000 bytes the second page has 952 such bytes.
    for (size_t i = 0; i < have; ++i) page[i] = static_cast<char>(page[i] & data[done + i]);
    if (!PwriteAll(fd, page.data(), page.size(), offset + done)) {
      error = ErrnoText("writing the flash image");
      return false;
    }
  }
  return true;
}

}  // namespace boardsim
