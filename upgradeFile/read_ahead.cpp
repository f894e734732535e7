#include "upgradeFile/read_ahead.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace norv::upgradeFile {

ReadAhead::ReadAhead(int fd, uint32_t capacity)
    : fd_(fd), capacity_(capacity), buffer_(new unsigned char[capacity]) {}

ssize_t ReadAhead::Take(uint32_t wanted, const unsigned char** data) {
  uint32_t buffered = end_ - start_;
  if (buffered < wanted) {
    // Fewer than `wanted` bytes, so fewer than a chunk, move to the front.
    memmove(buffer_.get(), buffer_.get() + start_, buffered);
    start_ = 0;
    end_ = buffered;
    uint64_t ahead = std::max<uint64_t>(expected_, wanted);
    uint32_t request = static_cast<uint32_t>(std::min<uint64_t>(capacity_, ahead)) - buffered;
    ssize_t n;
    do {
      n = read(fd_, buffer_.get() + end_, request);
    } while (n < 0 && errno == EINTR);
    if (n > 0) end_ += static_cast<uint32_t>(n);
    if (end_ < wanted) {
      if (n < 0 && end_ == 0) return -1;
      wanted = end_;
    }
  }
  *data = buffer_.get() + start_;
  start_ += wanted;
  expected_ = expected_ > wanted ? expected_ - wanted : 0;
  return wanted;
}

ssize_t ReadAhead::TakeChunks(uint32_t chunk, uint32_t most, const unsigned char** data) {
  const uint32_t first = std::min(chunk, most);
  ssize_t n = Take(first, data);
  if (n < static_cast<ssize_t>(first)) return n;
  uint32_t rest = most - first;
  uint32_t more = std::min(end_ - start_, rest);
  // A piece shorter than a chunk stays buffered unless it ends the run:
  // taken alone, it would have been topped up by the next read.
  if (more < rest) more -= more % chunk;
  start_ += more;
  expected_ = expected_ > more ? expected_ - more : 0;
  return static_cast<ssize_t>(first + more);
}

}  // namespace norv::upgradeFile
