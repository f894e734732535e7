#include "fwpkg/atomic_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "utils/path_names.h"

namespace norv::fwpkg {

namespace {
using upgrader::paths::DirectoryOf;
using upgrader::paths::BaseNameOf;


// The temporary file open at the moment, for the signal handler. One at a
// time: fwpkg writes one output per run.
char g_tempPath[PATH_MAX];
volatile sig_atomic_t g_tempActive = 0;

void SetActiveTempPath(const std::string& path) {
  if (path.size() >= sizeof g_tempPath) return;
  memcpy(g_tempPath, path.c_str(), path.size() + 1);
  g_tempActive = 1;
}

void FatalSignals(sigset_t* set) {
  sigemptyset(set);
  for (int signal_number : kFatalSignals) sigaddset(set, signal_number);
}

void RemoveTempThenDie(int signal_number) {
  if (g_tempActive) unlink(g_tempPath);
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

mode_t NewFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

std::string Failure(const std::string& path, const char* what, int error) {
  return path + ": " + what + ": " + strerror(error);
}

}  // namespace

AtomicOutput::~AtomicOutput() { Discard(); }

bool AtomicOutput::Open(const std::string& finalPath, std::string* error) {
  Discard();
  // The rename would replace a link, device or pipe (say /dev/stdout) with
  // a regular file.
  struct stat existing;
  if (lstat(finalPath.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    *error = finalPath + ": exists and is not a regular file; not replacing it";
    return false;
  }
  finalPath_ = finalPath;
  std::string name = DirectoryOf(finalPath) + "/." + BaseNameOf(finalPath) +
                     ".tmp.XXXXXX";
  // A fatal signal between creating the file and registering it for removal
  // would leave it behind: hold those signals back until both are done.
  sigset_t fatal, previous;
  FatalSignals(&fatal);
  sigprocmask(SIG_BLOCK, &fatal, &previous);
  fd_ = mkostemp(&name[0], O_CLOEXEC);
  int createError = errno;
  if (fd_ >= 0) {
    tempPath_ = name;
    SetActiveTempPath(tempPath_);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd_ < 0) {
    *error = Failure(finalPath, "cannot create temporary file", createError);
    return false;
  }
  return true;
}

bool AtomicOutput::Commit(std::string* error) {
  if (fchmod(fd_, NewFileMode()) != 0) {
    *error = Failure(tempPath_, "cannot set mode", errno);
    return false;
  }
  if (fsync(fd_) != 0) {
    *error = Failure(tempPath_, "cannot sync", errno);
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) {
    *error = Failure(tempPath_, "cannot close", errno);
    return false;
  }
  if (rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
    *error = Failure(finalPath_, "cannot rename temporary file into place", errno);
    return false;
  }
  g_tempActive = 0;
  tempPath_.clear();

  // The rename itself is durable once the directory is synced.
  int dir = open(DirectoryOf(finalPath_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void AtomicOutput::Discard() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    unlink(tempPath_.c_str());
    g_tempActive = 0;
    tempPath_.clear();
  }
}

void RemoveTempFileOnFatalSignals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = RemoveTempThenDie;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) {
    // A signal ignored on purpose (nohup, a shell) stays ignored.
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) == 0 &&
        previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace norv::fwpkg
