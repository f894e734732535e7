/*
 * Builds a small root tree on a private tmpfs and moves the process into it with chroot. The
 * working directory and a few devices are bind-mounted into that tree while their host paths can
 * still be reached, and the root changes only after that. A failing step puts its reason in `err`
 * and returns false, leaving the steps already done in place. A separate walk empties a directory.
 */
#include "fuzz/confine.h"

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norv::fuzz {

namespace {

// The new root is built under the host's /tmp, hidden there by a tmpfs
// that only this mount namespace sees.
constexpr char kScratch[] = "/tmp";
constexpr char kRoot[] = "/tmp/root";

// Reads errno, so call it straight after the failing call; the constant false lets callers return
// it or chain it with ||.
bool Fail(const std::string& what, std::string* err) {
  if (err) *err = what + ": " + strerror(errno);
  return false;
}

// The search starts at 1 to skip the leading slash: "/tmp/root/dev" makes "/tmp", "/tmp/root",
// then the whole path.
bool MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

bool BindAt(const std::string& source, const std::string& target, bool directory, std::string* err) {
  // A bind mount needs an existing target of the source's kind, so a device gets an empty file to
  // be mounted on.
  std::string parent = directory ? target : target.substr(0, target.rfind('/'));
  if (!MakeDirectories(parent)) return Fail("mkdir " + parent, err);
  if (!directory) {
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Fail("creating " + target, err);
    close(fd);
  }
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return Fail("binding " + source, err);
  return true;
}

// Level 0 is the starting directory, which stays. An entry already gone counts as removed.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW* where) {
  if (where->level == 0) return 0;
  int rc = type == FTW_DP ? rmdir(path) : unlink(path);
  return rc == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

bool ConfineToScratchRoot(std::string* err) {
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return Fail("getcwd", err);
  if (unshare(CLONE_NEWNS) != 0) return Fail("unshare(CLONE_NEWNS) (needs root)", err);
  // Without this, mounts made below could propagate back to the host's namespace where / is
  // shared.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("making / private", err);
  // The working directory is reached through a descriptor of this
  // namespace, opened before the tmpfs hides it when it lies under /tmp.
  int here = open(cwd, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return Fail(cwd, err);
  bool ok = (mount("tmpfs", kScratch, "tmpfs", 0, "mode=0755,size=1g") == 0 ||
             Fail("mounting a tmpfs", err)) &&
            (mkdir(kRoot, 0755) == 0 || Fail(kRoot, err)) &&
            BindAt("/proc/self/fd/" + std::to_string(here), std::string(kRoot) + cwd, true, err);
  close(here);
  if (!ok) return false;
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
    if (!BindAt(device, std::string(kRoot) + device, false, err)) return false;
  }
  std::string proc = std::string(kRoot) + "/proc";
  if (!MakeDirectories(proc) || mount("proc", proc.c_str(), "proc", 0, nullptr) != 0)
    return Fail("mounting /proc", err);
  if (chroot(kRoot) != 0) return Fail("chroot", err);
  // chroot leaves the current directory outside the new root; the same path now leads to the bound
  // copy.
  if (chdir(cwd) != 0) return Fail(cwd, err);
  return true;
}

void ConfineOrAbort() {
  static bool confined = false;
  if (confined) return;
  std::string err;
  if (!ConfineToScratchRoot(&err)) {
    fprintf(stderr, "fuzz target: cannot confine itself: %s\n", err.c_str());
    abort();
  }
  confined = true;
}

bool EmptyDirectory(const std::string& directory, std::string* err) {
  // FTW_DEPTH visits contents before their directory, so rmdir finds it empty.
  if (nftw(directory.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
    return Fail("emptying " + directory, err);
  return true;
}

}  // namespace norv::fuzz
