// Reading a symbolic link's target and comparing it with the expected one.
#include "utils/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "utils/print_line.h"

namespace norv::upgrader::utils {

namespace {

// Most targets are short; a longer one makes the buffer grow.
constexpr size_t kFirstBufferSize = 256;

}  // namespace

bool ReadLinkTarget(const std::string& path, std::string& target) {
  struct stat st;
  size_t size = kFirstBufferSize;
  if (lstat(path.c_str(), &st) == 0 && st.st_size > 0) {
    size = std::max(size, static_cast<size_t>(st.st_size) + 1);
  }
  std::vector<char> buffer(size);
  for (;;) {
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    // A target that fills the buffer may be longer: the link changed since
    // lstat, or its filesystem reports no size.
    if (static_cast<size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool VerifyLink(const std::string& path, const std::string& target, bool verbose) {
  std::string current;
  if (!ReadLinkTarget(path, current) || current.empty()) {
    if (verbose) PrintLine("Unable to read link from ", path);
    return false;
  }
  if (current == target) return true;
  if (verbose) {
    PrintLine("Current Target is ", current);
    PrintLine("Expected Target is ", target);
  }
  return false;
}

}  // namespace norv::upgrader::utils
