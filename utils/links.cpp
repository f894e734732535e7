// Reading a symbolic link's target and comparing it with the expected one.
#include "utils/links.h"

#include <unistd.h>

#include "utils/print_line.h"

namespace norv::upgrader::utils {

namespace {

// Targets are read into a fixed 64-byte buffer, not the system's path limit:
// longer live targets are compared by their first 64 bytes.
constexpr size_t kLinkBufferSize = 64;

}  // namespace

bool VerifyLink(const std::string& path, const std::string& target, bool verbose) {
  char buffer[kLinkBufferSize];
  ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  if (length <= 0) {
    if (verbose) PrintLine("Unable to read link from ", path);
    return false;
  }
  std::string current(buffer, static_cast<size_t>(length));
  if (current == target) return true;
  if (verbose) {
    PrintLine("Current Target is ", current);
    PrintLine("Expected Target is ", target);
  }
  return false;
}

}  // namespace norv::upgrader::utils
