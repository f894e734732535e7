/*
 * File helpers on plain system calls that report failure by return value, with errno or an `error`
 * text for the reason. Reads and writes resume after interruptions and short transfers. Tree
 * removal works through directory descriptors: `RemoveTree` opens the parent, `RemoveTreeAt` notes
 * its mount, and `RemoveEntry` and `RemoveChildren` call each other downwards without crossing
 * into another mount.
 */
#include "fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace boardsim {

// Call it straight after the failure, before another call can change errno.
std::string ErrnoText(const std::string& what) {
  return what + ": " + strerror(errno);
}

// On failure `content` keeps what was read up to then.
bool ReadFd(int fd, std::string& content) {
  content.clear();
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content.append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as failure; retrying it could loop forever.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyFdContents(int from, int to) {
  // In the kernel where it can; read and write otherwise.
  while (true) {
    // With null offsets the kernel advances both file positions, so after a failure partway the
    // loop below continues where this one stopped.
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
  }
  // Not zeroed: trees of thousands of small files are copied this way.
  constexpr size_t kChunk = 128 << 10;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  while (true) {
    ssize_t n = read(from, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, buffer.get(), static_cast<size_t>(n))) return false;
  }
}

bool ReadFile(const std::string& path, std::string& content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadFd(fd, content);
  close(fd);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  // Fails if the last component is a symlink. `mode` applies only to a newly created file, less
  // the umask.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content.data(), content.size());
  // Some file systems report a failed write only on close, so its result counts; it stands first
  // so that the descriptor is closed even when writing failed.
  return close(fd) == 0 && ok;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then, with no slash left,
  // the whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // EEXIST is also what mkdir returns for a plain file, so the final path is checked to be a
  // directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeTempDir(const std::string& stem, std::string& dir, std::string& error) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. `dir` is set
  // only on success.
  if (!mkdtemp(pattern.data())) {
    error = ErrnoText(pattern);
    return false;
  }
  dir = pattern;
  return true;
}

// `dirfd` must be open for reading, not O_PATH. The duplicate shares its read position, so the
// listing starts where `dirfd` stands and leaves it at the end.
bool ListDirectory(int dirfd, std::vector<std::string>& names) {
  // The listing reads through a descriptor of its own, which closedir closes.
  int listfd = dup(dirfd);
  DIR* dir = listfd >= 0 ? fdopendir(listfd) : nullptr;
  if (!dir) {
    // close may overwrite errno, which callers turn into their message.
    int saved = errno;
    if (listfd >= 0) close(listfd);
    errno = saved;
    return false;
  }
  names.clear();
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  return true;
}

// An empty `name` means `dirfd` itself. Kernels that don't report mount ids leave the mask bit
// clear, which counts as failure.
bool MountIdAt(int dirfd, const char* name, uint64_t& mountId) {
  struct statx sx;
  if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0) return false;
  if (!(sx.stx_mask & STATX_MNT_ID)) return false;
  mountId = sx.stx_mnt_id;
  return true;
}

namespace {

bool RemoveChildren(int dirfd, uint64_t mountId, const std::string& where, std::string& error);

bool RemoveEntry(int parentfd, const std::string& name, uint64_t mountId,
                 const std::string& where, std::string& error) {
  struct stat st;
  if (fstatat(parentfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone is what the caller wanted, so ENOENT is success here and at
    // both unlinks below.
    if (errno == ENOENT) return true;
    error = ErrnoText(where);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(parentfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      error = ErrnoText(where);
      return false;
    }
    return true;
  }
  uint64_t childMount = 0;
  if (!MountIdAt(parentfd, name.c_str(), childMount)) {
    error = ErrnoText(where);
    return false;
  }
  // Descending into a mount would delete files that belong to another tree.
  if (childMount != mountId) {
    error = where + ": is a mount point, not removed";
    return false;
  }
  // O_NOFOLLOW makes the open fail if a symlink has taken the directory's place since the check
  // above.
  int fd = openat(parentfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText(where);
    return false;
  }
  bool ok = RemoveChildren(fd, mountId, where, error);
  close(fd);
  // rmdir takes only empty directories, so it is tried only once all children are gone.
  if (ok && unlinkat(parentfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    error = ErrnoText(where);
    return false;
  }
  return ok;
}

bool RemoveChildren(int dirfd, uint64_t mountId, const std::string& where, std::string& error) {
  std::vector<std::string> names;
  if (!ListDirectory(dirfd, names)) {
    error = ErrnoText(where);
    return false;
  }
  bool ok = true;
  for (const std::string& name : names) {
    // One failure doesn't stop the siblings from being removed; `error` ends up with the last one.
    if (!RemoveEntry(dirfd, name, mountId, where + "/" + name, error)) ok = false;
  }
  return ok;
}

}  // namespace

bool RemoveTreeAt(int dirfd, const std::string& name, std::string& error) {
  // Taking the parent's mount as reference means that `name` is refused when it is a mount point
  // itself.
  uint64_t parentMount = 0;
  if (!MountIdAt(dirfd, "", parentMount)) {
    error = ErrnoText(name);
    return false;
  }
  return RemoveEntry(dirfd, name, parentMount, name, error);
}

bool RemoveTree(const std::string& path, std::string& error) {
  std::string parent = DirName(path);
  // O_PATH is enough, and needs no read permission, because the parent is never listed.
  int fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText(parent);
    return false;
  }
  bool ok = RemoveTreeAt(fd, BaseName(path), error);
  close(fd);
  return ok;
}

// Trailing and repeated slashes are ignored: "/a//b/" gives "/a", "/a" gives "/" and "a" gives
// ".". Loops that climb with it must stop at "/" or ".", which map to themselves.
std::string DirName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

// "/a/b//" has its last name character at 3 and the slash before it at 2, so one character from 3
// is taken: "b".
std::string BaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

}  // namespace boardsim
