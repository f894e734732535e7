// Comparing and setting the permission bits of a path.
#include "utils/permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/print_line.h"

namespace norv::upgrader::utils {

namespace {

// The nine read/write/execute bits; set-id, sticky and type bits never count.
constexpr unsigned int kModeOf = 0777;

}  // namespace

bool VerifyPermissions(const std::string& path, unsigned int mode, bool verbose) {
  struct stat st;
  if (verbose) {
    if (stat(path.c_str(), &st) != 0) {
      PrintLine("Unable to stat ", path);
    } else if ((st.st_mode & kModeOf) != mode) {
      PrintLine("Expected permissions ", static_cast<int>(mode));
      PrintLine("Actual permissions ", static_cast<int>(st.st_mode & kModeOf));
    }
  }
  return stat(path.c_str(), &st) == 0 && (st.st_mode & kModeOf) == mode;
}

bool ModeCanVerify(unsigned int mode) {
  return (mode & ~kModeOf) == 0;
}

// The path itself is changed, never what a link at it points to: a link
// fails with ELOOP. O_NONBLOCK and O_NOCTTY keep the open of a FIFO or a
// terminal from waiting or taking it over.
bool SetPermissions(const std::string& path, unsigned int mode) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool changed = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  close(fd);
  return changed;
}

}  // namespace norv::upgrader::utils
