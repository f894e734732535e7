/*
 * Calls write() until nothing is left, moving the start forward by what each call took.
 */
#include "utils/io.h"

#include <errno.h>
#include <unistd.h>

namespace norv::upgrader::io {

bool WriteAll(int fd, const void* data, size_t count) {
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A return of 0 sets no errno, so EIO is given as the reason.
      if (written == 0) errno = EIO;
      return false;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace norv::upgrader::io
