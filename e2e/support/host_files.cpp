#include "e2e/support/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boardsim/fs_util.h"

namespace norv::e2e {

bool WriteHostFile(const std::string& path, const std::string& content, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = boardsim::WriteAll(fd, content.data(), content.size());
  // The creation mode is reduced by the umask; the caller asked for this one.
  ok = fchmod(fd, mode) == 0 && ok;
  return close(fd) == 0 && ok;
}

}  // namespace norv::e2e
