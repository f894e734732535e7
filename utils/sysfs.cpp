// Reading the first line of a one-line kernel attribute file.
#include "utils/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "utils/print_line.h"

namespace norv::upgrader::utils {

namespace {

// The most that is taken from an attribute; a longer first line is cut to its first 128 bytes.
constexpr size_t kAttributeBufferSize = 128;

}  // namespace

bool ReadStringFromSysFSHandle(const std::string& path, std::string& value) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    PrintLine("Unable to open device path: ", path);
    return false;
  }
  char buffer[kAttributeBufferSize] = {};
  ssize_t count = read(fd, buffer, sizeof buffer);
  close(fd);
  // An empty file is a failure, but a lone newline succeeds with an empty value.
  if (count <= 0) {
    PrintLine("Unsuccessful read from ", path);
    return false;
  }
  // The count bounds the search for a NUL, since a full buffer has no terminator.
  value.assign(buffer, strnlen(buffer, static_cast<size_t>(count)));
  size_t newline = value.find('\n');
  if (newline != std::string::npos) value.erase(newline);
  return true;
}

}  // namespace norv::upgrader::utils
