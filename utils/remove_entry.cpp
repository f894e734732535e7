#include "utils/remove_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norv::upgrader::utils {

namespace {

bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// True when the directory open as `fd` belongs to the same mount as the
// directory `parentFd`. Another filesystem shows as another device; a bind
// mount of the same filesystem only as the root of a mount, which kernels
// from 5.8 on report (older ones have only the device test).
bool OnTheSameMount(int parentFd, int fd) {
  struct stat parent, self;
  if (fstat(parentFd, &parent) != 0 || fstat(fd, &self) != 0) return false;
  if (parent.st_dev != self.st_dev) return false;
  struct statx status;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status) != 0) return true;
  return (status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
}

bool RemoveDirectoryAt(int parentFd, const char* name) {
  // O_NOFOLLOW|O_DIRECTORY: if a link was swapped in after the type test, the
  // open fails instead of entering the link's target, and the link goes.
  int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return unlinkat(parentFd, name, 0) == 0;
    return false;
  }
  // A filesystem mounted here (a USB stick, say) is not part of the tree:
  // it stays, with everything on it.
  if (!OnTheSameMount(parentFd, fd)) {
    close(fd);
    errno = EBUSY;
    return false;
  }
  for (const std::string& child : ListEntryNames(fd)) RemoveEntryAt(fd, child.c_str());
  close(fd);
  return unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

// Read through a duplicate of the descriptor, which closedir closes, so that
// `directoryFd` itself stays open for the removals that follow.
std::vector<std::string> ListEntryNames(int directoryFd) {
  std::vector<std::string> names;
  int listingFd = fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
  if (listingFd < 0) return names;
  DIR* listing = fdopendir(listingFd);
  if (!listing) {
    close(listingFd);
    return names;
  }
  // The duplicate shares its file offset with the original.
  rewinddir(listing);
  while (dirent* entry = readdir(listing)) {
    if (!IsDotOrDotDot(entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(listing);
  return names;
}

bool RemoveEntryAt(int directoryFd, const char* name) {
  struct stat status;
  if (fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(status.st_mode)) return RemoveDirectoryAt(directoryFd, name);
  if (unlinkat(directoryFd, name, 0) == 0) return true;
  // A directory swapped in after the type test.
  if (errno == EISDIR) return RemoveDirectoryAt(directoryFd, name);
  return false;
}

}  // namespace norv::upgrader::utils
