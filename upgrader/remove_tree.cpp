#include "upgrader/remove_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norv::upgrader {

bool ReplaceLinkWithDirectory(const std::string& path, std::string* failure) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return false;
  const char* step = "cannot remove the link: ";
  if (unlink(path.c_str()) == 0) {
    step = "cannot create the directory: ";
    if (mkdir(path.c_str(), 0777) == 0) return true;
  }
  if (failure) *failure = step + std::string(strerror(errno));
  return false;
}

}  // namespace norv::upgrader
