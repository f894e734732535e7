// A read-only view of a directory tree that a process in a private mount
// namespace enters as its root "/".
//
// Where the kernel can, the view is a detached copy of the tree's mounts
// (open_tree), made read-only and private (mount_setattr): nothing is
// mounted anywhere, so it works as well where "/" is not a mount point (a
// plain chroot, such as a builder's pbuilder or sbuild root). Elsewhere
// (before Linux 5.12, under emulators that lack those calls) the namespace's
// mounts are made private and the directory is bound onto itself read-only.
#ifndef NORV_FWPKG_READ_ONLY_VIEW_H
#define NORV_FWPKG_READ_ONLY_VIEW_H

#include <string>

namespace norv::fwpkg {

class ReadOnlyView {
 public:
  ReadOnlyView() = default;
  ~ReadOnlyView();
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;

  // Makes the view of `root` (absolute, without links); false with *error
  // naming the cause and what would make it work. A bind is made only when
  // `mayMount`: the process is known to be in a mount namespace of its own.
  bool Make(const std::string& root, bool mayMount, std::string* error);
  // Makes the view the process's "/" and its working directory, and checks
  // that it is read-only.
  bool Enter(std::string* error);

 private:
  std::string root_;
  int tree_ = -1;  // the detached copy; -1 for a bind
};

}  // namespace norv::fwpkg

#endif
