#include "fwpkg/confined_run.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "fwpkg/read_only_view.h"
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

// The inode of the process's mount namespace; 0 when there is no /proc to
// tell it (a plain chroot).
ino_t MountNamespace() {
  struct stat st;
  return stat("/proc/self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

// A private user namespace in which the process's user is root, and a
// mount namespace in it.
bool EnterUserAndMountNamespaces(std::string* error) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    *error = SystemFailure("cannot make a private user and mount namespace");
    return false;
  }
  return WriteProcFile("/proc/self/setgroups", "deny", error) &&
         WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n", error) &&
         WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n", error);
}

// What to do where the namespaces are refused.
std::string NamespaceHelp(const std::string& root, bool asRootUser) {
  if (asRootUser) {
    return "fwpkg plan needs a mount namespace of its own to see " + root +
           " read-only. In a container, run it outside, or in a container that may make "
           "namespaces (Docker: --privileged)";
  }
  return "fwpkg plan, run by a user other than root, needs a user namespace of its own to see " +
         root + " read-only; the kernel refuses one in a chroot, in most containers and where "
         "user namespaces are switched off. Run it as root";
}

// For root a private mount namespace; where root may not make one (a
// container without CAP_SYS_ADMIN), and for anyone else, a private user
// namespace too. *asRoot tells whether the process kept root's right to
// read every file.
bool EnterPrivateNamespaces(const std::string& root, bool* asRoot, bool* mayMount,
                            std::string* error) {
  const ino_t before = MountNamespace();
  const bool rootUser = geteuid() == 0;
  *asRoot = rootUser && unshare(CLONE_NEWNS) == 0;
  if (!*asRoot) {
    const int refusal = errno;
    if (!EnterUserAndMountNamespaces(error)) {
      if (rootUser) {
        *error = std::string("cannot make a private mount namespace (") + strerror(refusal) +
                 "), nor a private user namespace to make one in (" + strerror(errno) + ")";
      }
      *error += ". " + NamespaceHelp(root, rootUser);
      return false;
    }
  }
  // An emulator may accept the call without making a namespace; nothing is
  // mounted unless the namespace is known to be a new one.
  const ino_t after = MountNamespace();
  *mayMount = before != 0 && after != 0 && after != before;
  return true;
}

[[noreturn]] void RunChild(const std::string& root, const ConfinedSteps& steps, int errorFd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string error;
  int status = 1;
  bool asRoot = false;
  bool mayMount = false;
  ReadOnlyView view;
  if (EnterPrivateNamespaces(root, &asRoot, &mayMount, &error) && view.Make(root, mayMount, &error) &&
      steps.beforeEntering(&error) && view.Enter(&error)) {
    status = steps.inside(asRoot);
  } else {
    std::string line = "fwpkg: " + error + "\n";
    upgrader::io::WriteAll(errorFd, line.data(), line.size());
  }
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
