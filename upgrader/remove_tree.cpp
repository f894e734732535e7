#include "upgrader/remove_tree.h"

#include <sys/stat.h>
#include <unistd.h>

namespace norv::upgrader {

bool ReplaceLinkWithDirectory(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return false;
  if (unlink(path.c_str()) != 0) return false;
  return mkdir(path.c_str(), 0777) == 0;
}

}  // namespace norv::upgrader
