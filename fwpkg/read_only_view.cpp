#include "fwpkg/read_only_view.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace norv::fwpkg {

namespace {

std::string SystemFailure(const std::string& what) { return what + ": " + strerror(errno); }

// The kernel (or an emulator, or a container's system-call filter) offers
// no detached copy; a bind may still be possible.
bool DetachedCopyMissing(int error) { return error == ENOSYS || error == EPERM; }

// The flags a remount must keep: in a user namespace they are locked.
unsigned long KeptMountFlags(const std::string& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return 0;
  unsigned long flags = 0;
  if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

// A copy of every mount at and below `root`, attached nowhere, read-only
// and private. -1 with errno when the kernel cannot make one.
int DetachedReadOnlyCopy(const std::string& root) {
  int tree = open_tree(AT_FDCWD, root.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
  if (tree < 0) return -1;
  struct mount_attr attributes = {};
  attributes.attr_set = MOUNT_ATTR_RDONLY;
  attributes.propagation = MS_PRIVATE;
  if (mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes, sizeof attributes) != 0) {
    int cause = errno;
    close(tree);
    errno = cause;
    return -1;
  }
  return tree;
}

// The namespace's mounts private first, so that the bind reaches no other
// namespace.
bool MakeMountsPrivate(std::string* error) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  if (errno == EINVAL) {
    *error = "cannot make the mounts private: \"/\" is not a mount point here (a plain chroot), "
             "and this kernel cannot copy a tree without mounting it (open_tree and "
             "mount_setattr, Linux 5.12 and later). Make the chroot's \"/\" a mount point "
             "(mount --bind DIR DIR before entering it), or run fwpkg plan outside the chroot";
    return false;
  }
  *error = SystemFailure("cannot make the mounts private");
  return false;
}

bool BindReadOnly(const std::string& root, std::string* error) {
  if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    *error = SystemFailure(root + ": cannot bind");
    return false;
  }
  struct mount_attr attributes = {};
  attributes.attr_set = MOUNT_ATTR_RDONLY;
  if (mount_setattr(AT_FDCWD, root.c_str(), AT_RECURSIVE, &attributes, sizeof attributes) == 0) {
    return true;
  }
  // Before Linux 5.12 (and under some emulators) only the top mount.
  if (errno != ENOSYS ||
      mount(nullptr, root.c_str(), nullptr,
            MS_REMOUNT | MS_BIND | MS_RDONLY | KeptMountFlags(root), nullptr) != 0) {
    *error = SystemFailure(root + ": cannot make the bind read-only");
    return false;
  }
  return true;
}

}  // namespace

ReadOnlyView::~ReadOnlyView() {
  if (tree_ >= 0) close(tree_);
}

bool ReadOnlyView::Make(const std::string& root, bool mayMount, std::string* error) {
  root_ = root;
  tree_ = DetachedReadOnlyCopy(root);
  if (tree_ >= 0) return true;
  if (!DetachedCopyMissing(errno)) {
    *error = SystemFailure(root + ": cannot make a read-only copy of its mounts");
    return false;
  }
  if (!mayMount) {
    *error = "the mount namespace cannot be told apart from the machine's own; nothing is mounted";
    return false;
  }
  return MakeMountsPrivate(error) && BindReadOnly(root, error);
}

bool ReadOnlyView::Enter(std::string* error) {
  bool entered = tree_ >= 0 ? fchdir(tree_) == 0 : chdir(root_.c_str()) == 0;
  if (!entered || chroot(".") != 0 || chdir("/") != 0) {
    *error = SystemFailure(root_ + ": cannot enter");
    return false;
  }
  struct statvfs vfs;
  if (statvfs("/", &vfs) != 0 || (vfs.f_flag & ST_RDONLY) == 0) {
    *error = root_ + ": is not read-only after all; nothing is compared";
    return false;
  }
  return true;
}

}  // namespace norv::fwpkg
