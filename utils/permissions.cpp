// Comparing and setting the permission bits of a path.
#include "utils/utils.h"

#include <sys/stat.h>

#include "utils/print_line.h"

namespace norv::upgrader::utils {

namespace {

// The nine read/write/execute bits; set-id, sticky and type bits never count.
constexpr unsigned int kPermissionBits = 0777;

}  // namespace

bool VerifyPermissions(const std::string& path, unsigned int mode, bool verbose) {
  struct stat st;
  if (verbose) {
    if (stat(path.c_str(), &st) != 0) {
      PrintLine("Unable to stat ", path);
    } else if ((st.st_mode & kPermissionBits) != mode) {
      PrintLine("Expected permissions ", static_cast<int>(mode));
      PrintLine("Actual permissions ", static_cast<int>(st.st_mode & kPermissionBits));
    }
  }
  return stat(path.c_str(), &st) == 0 && (st.st_mode & kPermissionBits) == mode;
}

bool SetPermissions(const std::string& path, unsigned int mode) {
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

}  // namespace norv::upgrader::utils
