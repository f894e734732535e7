// Whether the running kernel's version string contains a given text.
#include "cleanup/kernel_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "utils/print_line.h"

namespace norv::upgrader::cleanup::utils {

namespace {

// Text past this size is not searched: a 7-character version at offset 122 would need 129 bytes
// and is not found.
constexpr size_t kVersionBufferSize = 128;

}  // namespace

bool MatchesKernelVersion(const std::string& version, bool& matches) {
  int fd = open("/proc/version", O_RDONLY);
  if (fd < 0) {
    upgrader::utils::PrintLine("Unable to open /proc/version");
    return false;
  }
  char buffer[kVersionBufferSize] = {};
  ssize_t count = read(fd, buffer, sizeof buffer);
  close(fd);
  if (count <= 0) {
    upgrader::utils::PrintLine("Unsuccessful read from /proc/version");
    return false;
  }
  // The count bounds strnlen, because a full buffer has no terminating NUL.
  std::string kernel(buffer, strnlen(buffer, static_cast<size_t>(count)));
  // An empty version matches at position 0.
  matches = kernel.find(version) != std::string::npos;
  return true;
}

}  // namespace norv::upgrader::cleanup::utils
