/*
 * Reads and changes files below a board's root directory from the outside. Open must succeed
 * first; it keeps a descriptor of the root, and OpenPath resolves board paths against it, so that
 * absolute links and ".." on the board stay inside the board. The methods that create, replace,
 * remove or copy an entry get its parent directory from OpenParent and then act on the last name
 * relative to it. Some callers read errno after a failed OpenParent to tell an absent path from a
 * real error.
 */
#include "boardsim/board_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "boardsim/fs_util.h"
#include "boardsim/tree_copy.h"

namespace boardsim {

namespace {

// "//etc/passwd" becomes "etc/passwd", while "/" and "" become ".", the root itself.
std::string Relative(const std::string& boardPath) {
  size_t start = boardPath.find_first_not_of('/');
  return start == std::string::npos ? "." : boardPath.substr(start);
}

// Owns a descriptor and closes it on every return path. It cannot be copied, since two owners
// would close the same number twice; a negative value means it holds nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
 private:
  int fd_;
};

}  // namespace

BoardRoot::~BoardRoot() {
  if (rootFd_ >= 0) close(rootFd_);
}

bool BoardRoot::Open(const std::string& hostDir, std::string& error) {
  // The descriptor stays with the directory as mounted at this moment, so the board's root must be
  // mounted before. O_PATH is enough for a base of relative calls.
  rootFd_ = open(hostDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd_ < 0) error = ErrnoText(hostDir);
  return rootFd_ >= 0;
}

int BoardRoot::OpenPath(const std::string& boardPath, int flags, unsigned mode) const {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode when no file is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // With RESOLVE_IN_ROOT a board link to /etc/passwd opens the board's own file, and ".." at the
  // root stays there. Links of the /proc/self/fd kind would jump out of that rule, so they are
  // refused.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  std::string relative = Relative(boardPath);
  return static_cast<int>(syscall(SYS_openat2, rootFd_, relative.c_str(), &how, sizeof how));
}

// On success the caller owns dirFd and must close it. The last name is returned unresolved, so a
// link there is handled as an entry and not followed.
bool BoardRoot::OpenParent(const std::string& boardPath, bool create, int& dirFd,
                           std::string& name, std::string& error) const {
  std::string parent = DirName(boardPath);
  name = BaseName(boardPath);
  if (name == "/" || name == "." || name == "..") {
    error = boardPath + ": not a path to an entry";
    return false;
  }
  if (create && !MakeDirs(parent, 0755, error)) return false;
  dirFd = OpenPath(parent, O_PATH | O_DIRECTORY);
  if (dirFd < 0) {
    // Building the text may change errno, which Remove and CopyOut still need.
    int saved = errno;
    error = ErrnoText(parent);
    errno = saved;
    return false;
  }
  return true;
}

// Modes are subject to the umask and apply only to directories made here; existing ones keep
// theirs.
bool BoardRoot::MakeDirs(const std::string& boardPath, unsigned mode, std::string& error) const {
  std::string relative = Relative(boardPath);
  if (relative == ".") return true;
  // Walks the growing prefixes: "a/b/c" gives "a", "a/b" and, once no slash is left, the whole
  // path.
  for (size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
    std::string prefix = relative.substr(0, slash);
    int fd = OpenPath(prefix, O_PATH | O_DIRECTORY);
    // Only an absent entry is created. A file in the way gives ENOTDIR and ends in the error
    // below.
    if (fd < 0 && errno == ENOENT) {
      std::string name;
      int parent = -1;
      if (!OpenParent("/" + prefix, false, parent, name, error)) return false;
      int made = mkdirat(parent, name.c_str(), mode);
      close(parent);
      // EEXIST may mean that another process was faster or that a dangling link has the name;
      // opening the prefix again decides which.
      if (made != 0 && errno != EEXIST) {
        error = ErrnoText("/" + prefix);
        return false;
      }
      fd = OpenPath(prefix, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) {
      error = ErrnoText("/" + prefix);
      return false;
    }
    close(fd);
    if (slash == std::string::npos) return true;
  }
}

bool BoardRoot::MakeDirectory(const std::string& boardPath, unsigned mode, std::string& error) const {
  if (!MakeDirs(boardPath, mode, error)) return false;
  // fchmod does not work on an O_PATH descriptor, so the directory is opened for reading.
  Fd dir(OpenPath(boardPath, O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0 || fchmod(dir.get(), mode) != 0) {
    error = ErrnoText(boardPath);
    return false;
  }
  return true;
}

bool BoardRoot::Remove(const std::string& boardPath, std::string& error) const {
  int dir = -1;
  std::string name;
  if (!OpenParent(boardPath, false, dir, name, error)) {
    // If the parent does not exist, the entry does not either, and the removal counts as done.
    bool missing = errno == ENOENT;
    if (missing) error.clear();
    return missing;
  }
  Fd holder(dir);
  return RemoveTreeAt(dir, name, error);
}

bool BoardRoot::WriteFile(const std::string& boardPath, const std::string& content, unsigned mode,
                          std::string& error) const {
  int dir = -1;
  std::string name;
  if (!OpenParent(boardPath, true, dir, name, error)) return false;
  Fd holder(dir);
  // The old entry goes first, so a link at this place is replaced instead of written through.
  // O_EXCL then makes sure that the file is a new one.
  if (!RemoveTreeAt(dir, name, error)) return false;
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error = ErrnoText(boardPath);
    return false;
  }
  // The mode given to openat was cut by the umask; fchmod sets it in full.
  bool ok = WriteAll(fd, content.data(), content.size()) && fchmod(fd, mode) == 0;
  // A delayed write error may show up only at close, so it counts as a failure.
  if (close(fd) != 0) ok = false;
  if (!ok) error = ErrnoText(boardPath);
  return ok;
}

bool BoardRoot::MakeLink(const std::string& boardPath, const std::string& target,
                         std::string& error) const {
  int dir = -1;
  std::string name;
  if (!OpenParent(boardPath, true, dir, name, error)) return false;
  Fd holder(dir);
  if (!RemoveTreeAt(dir, name, error)) return false;
  // The target is stored unchecked and may not exist yet; it takes its meaning on the board when
  // the link is used.
  if (symlinkat(target.c_str(), dir, name.c_str()) != 0) {
    error = ErrnoText(boardPath);
    return false;
  }
  return true;
}

bool BoardRoot::CopyIn(const std::string& hostPath, const std::string& boardPath,
                       std::string& error) const {
  Fd hostDir(open(DirName(hostPath).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (hostDir.get() < 0) {
    error = ErrnoText(hostPath);
    return false;
  }
  struct stat st;
  // Checked before the board is touched, so a wrong host path leaves the old board entry in place.
  if (fstatat(hostDir.get(), BaseName(hostPath).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    error = ErrnoText(hostPath);
    return false;
  }
  int dir = -1;
  std::string name;
  if (!OpenParent(boardPath, true, dir, name, error)) return false;
  Fd holder(dir);
  if (!RemoveTreeAt(dir, name, error)) return false;
  return CopyTree(hostDir.get(), BaseName(hostPath), dir, name, hostPath, error);
}

// False with an empty error means that the board has nothing at this path; false with a text is a
// real failure.
bool BoardRoot::CopyOut(const std::string& boardPath, const std::string& hostPath,
                        std::string& error) const {
  error.clear();
  int dir = -1;
  std::string name;
  if (!OpenParent(boardPath, false, dir, name, error)) {
    if (errno == ENOENT || errno == ENOTDIR) error.clear();
    return false;
  }
  Fd holder(dir);
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The qualified name picks the host function; plain MakeDirs would be the member, which works on
  // the board. It runs after the source was found, so an absent file leaves no empty host
  // directory behind.
  if (!boardsim::MakeDirs(DirName(hostPath), 0755)) {
    error = ErrnoText(DirName(hostPath));
    return false;
  }
  Fd hostDir(open(DirName(hostPath).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (hostDir.get() < 0) {
    error = ErrnoText(hostPath);
    return false;
  }
  return CopyTree(dir, name, hostDir.get(), BaseName(hostPath), boardPath, error);
}

bool BoardRoot::ReadFile(const std::string& boardPath, std::string& content) const {
  // A link as the last name makes this fail, while links in the directories before it are followed
  // inside the board.
  Fd fd(OpenPath(boardPath, O_RDONLY | O_NOFOLLOW));
  return fd.get() >= 0 && ReadFd(fd.get(), content);
}

}  // namespace boardsim
