/*
 * Forks a child that builds a read-only view of a directory, enters it and runs the caller's steps
 * there, while the parent waits for its status. The child keeps a fixed order: private namespaces,
 * read-only bind, beforeEntering, chroot, inside. The first stage that fails ends the chain with
 * one line on errorFd and status 1. The parent keeps its own mounts and root, since all of this
 * happens after the fork. Messages are built from errno, so they are made before any cleanup call
 * that could change it.
 */
#include "fwpkg/confined_run.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "utils/io.h"

namespace norv::fwpkg {

namespace {

constexpr std::chrono::milliseconds kWaitInterval(100);

std::string SystemFailure(const std::string& what) { return what + ": " + strerror(errno); }

bool WriteProcFile(const char* path, const std::string& text, std::string* error) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && upgrader::io::WriteAll(fd, text.data(), text.size());
  if (!ok) *error = SystemFailure(std::string("cannot write ") + path);
  if (fd >= 0) close(fd);
  return ok;
}

bool MountNamespace(ino_t* inode, std::string* error) {
  struct stat st;
  if (stat("/proc/self/ns/mnt", &st) != 0) {
    *error = SystemFailure("cannot tell the mount namespace (/proc/self/ns/mnt)");
    return false;
  }
  *inode = st.st_ino;
  return true;
}

// For root a private mount namespace; for anyone else a private user
// namespace too, in which the user is root, and then a mount namespace.
bool EnterPrivateNamespaces(std::string* error) {
  ino_t before = 0;
  ino_t after = 0;
  if (!MountNamespace(&before, error)) return false;
  // Both ids are read before unshare: in a new user namespace without a map they would come back
  // as the overflow id, and the maps would name the wrong user.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      *error = SystemFailure("cannot make a private mount namespace");
      return false;
    }
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      *error = SystemFailure("cannot make a private user and mount namespace");
      return false;
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied. Each
    // map is one line; for user 1000 it is "0 1000 1", so root inside is user 1000 outside and no
    // other id is mapped.
    if (!WriteProcFile("/proc/self/setgroups", "deny", error) ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n", error) ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n", error)) {
      return false;
    }
  }
  // An emulator may accept the call without making a namespace; nothing is
  // mounted unless the namespace is a new one.
  if (!MountNamespace(&after, error)) return false;
  if (after == before) {
    *error = "the mount namespace stayed the machine's own; nothing is mounted";
    return false;
  }
  // Mounts may be shared with the machine's own namespace, and the bind made later would then show
  // up there too.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = SystemFailure("cannot make the mounts private");
    return false;
  }
  return true;
}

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

bool BindReadOnly(const std::string& root, std::string* error) {
  // A read-only flag given along with MS_BIND has no effect on a new bind, so the bind is made
  // first and changed in a second call.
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

bool EnterRoot(const std::string& root, std::string* error) {
  // The path is looked up again after the bind, so chdir lands on the new read-only mount and not
  // on the directory beneath it.
  if (chdir(root.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0) {
    *error = SystemFailure(root + ": cannot enter");
    return false;
  }
  struct statvfs vfs;
  if (statvfs("/", &vfs) != 0 || (vfs.f_flag & ST_RDONLY) == 0) {
    *error = root + ": is not read-only after all; nothing is compared";
    return false;
  }
  return true;
}

[[noreturn]] void RunChild(const std::string& root, const ConfinedSteps& steps, int errorFd) {
  // Has the kernel kill the child if the parent dies first.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string error;
  int status = 1;
  if (EnterPrivateNamespaces(&error) && BindReadOnly(root, &error) &&
      steps.beforeEntering(&error) && EnterRoot(root, &error)) {
    status = steps.inside();
  } else {
    std::string line = "fwpkg: " + error + "\n";
    upgrader::io::WriteAll(errorFd, line.data(), line.size());
  }
  // _exit skips the stdio flush along with the exit handlers inherited from the parent, so what
  // inside left in the buffers is written here.
  std::fflush(nullptr);
  _exit(status);
}

int WaitFor(pid_t child, const ConfinedSteps& steps, std::string* error) {
  int status = 0;
  for (;;) {
    // Without whileWaiting the call blocks. 0 comes back only with WNOHANG, so the callback is set
    // whenever it is called below.
    pid_t reaped = waitpid(child, &status, steps.whileWaiting ? WNOHANG : 0);
    if (reaped == child) break;
    if (reaped < 0 && errno != EINTR) {
      *error = SystemFailure("cannot wait for the comparison");
      return -1;
    }
    if (reaped == 0) {
      steps.whileWaiting(child);
      std::this_thread::sleep_for(kWaitInterval);
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  *error = "the comparison ended with signal " + std::to_string(WTERMSIG(status));
  return -1;
}

}  // namespace

int RunConfined(const std::string& root, const ConfinedSteps& steps, int errorFd,
                std::string* error) {
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t child = fork();
  if (child < 0) {
    *error = SystemFailure("cannot start the comparison");
    return -1;
  }
  if (child == 0) RunChild(root, steps, errorFd);
  return WaitFor(child, steps, error);
}

}  // namespace norv::fwpkg
