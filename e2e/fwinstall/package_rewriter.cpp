// Changes an upgrade package while fwinstall unpacks it, as an unlucky or
// hostile user could, for the tests on the board simulator:
//
//   package_rewriter WATCHED SIZE PACKAGE OFFSET in-place|replace|fifo -- COMMAND...
//
// It watches for the file WATCHED (fwinstall's first target) to be created,
// then a forked child flips one byte at OFFSET of PACKAGE, in place or by
// renaming an altered copy over it, or renames a FIFO over it that it holds
// open for writing until COMMAND ends, while the parent runs COMMAND
// (fwinstall) in its own place. The altered copy is written while fwinstall starts, under
// a name the package search never takes, so that the change itself is one
// rename, quick enough however fast fwinstall writes. The child reports on
// standard error whether it was in time: done while WATCHED still held fewer
// than SIZE bytes, that is before fwinstall went on to the next entry.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "package-rewriter: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

// Blocks until a file named `name` is created in the watched directory.
bool AwaitCreation(int watch, const std::string& name) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

bool FlipByte(int fd, off_t offset) {
  unsigned char byte = 0;
  if (pread(fd, &byte, 1, offset) != 1) return false;
  byte ^= 0x01;
  return pwrite(fd, &byte, 1, offset) == 1;
}

// Beside the package, without the package prefix.
std::string AlteredCopyOf(const std::string& package) {
  size_t slash = package.rfind('/') + 1;
  return package.substr(0, slash) + ".altered-" + package.substr(slash);
}

// Writes an altered copy of the package beside it.
bool WriteAlteredCopy(const std::string& package, off_t offset) {
  const std::string copy = AlteredCopyOf(package);
  int in = open(package.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) return false;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0) {
    if (write(out, buffer, static_cast<size_t>(n)) != n) return false;
  }
  close(in);
  bool ok = n == 0 && FlipByte(out, offset);
  close(out);
  return ok;
}

// A FIFO with a writer (this process, until its parent ends) in place of
// the package: opening it for reading does not block, and it cannot seek.
bool SwapInFifo(const std::string& package) {
  const std::string fifo = AlteredCopyOf(package);
  if (mkfifo(fifo.c_str(), 0644) != 0) return false;
  int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  return fd >= 0 && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && rename(fifo.c_str(), package.c_str()) == 0;
}

int Rewrite(int watch, const std::string& watched, off_t fullSize, const std::string& package,
            off_t offset, const std::string& mode) {
  const std::string name = watched.substr(watched.rfind('/') + 1);
  if (mode == "replace" && !WriteAlteredCopy(package, offset)) return Fail("copying " + package);
  if (!AwaitCreation(watch, name)) return Fail("inotify read");
  bool done;
  if (mode == "fifo") {
    done = SwapInFifo(package);
  } else if (mode == "replace") {
    done = rename(AlteredCopyOf(package).c_str(), package.c_str()) == 0;
  } else {
    int fd = open(package.c_str(), O_RDWR | O_CLOEXEC);
    done = fd >= 0 && FlipByte(fd, offset);
    if (fd >= 0) close(fd);
  }
  if (!done) return Fail("rewriting " + package);
  struct stat status;
  bool inTime = stat(watched.c_str(), &status) == 0 && status.st_size < fullSize;
  std::fprintf(stderr, "package-rewriter: %s\n", inTime ? "in time" : "late");
  // The FIFO's writer stays until the parent's end kills it.
  if (mode == "fifo") {
    for (;;) pause();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8 || std::strcmp(argv[6], "--") != 0) {
    std::fprintf(stderr, "usage: package_rewriter WATCHED SIZE PACKAGE OFFSET MODE -- COMMAND...\n");
    return 2;
  }
  const std::string watched = argv[1];
  const off_t fullSize = static_cast<off_t>(std::strtoll(argv[2], nullptr, 10));
  const off_t offset = static_cast<off_t>(std::strtoll(argv[4], nullptr, 10));
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, watched.substr(0, watched.rfind('/')).c_str(), IN_CREATE) < 0) {
    return Fail("inotify");
  }
  pid_t child = fork();
  if (child < 0) return Fail("fork");
  if (child == 0) _exit(Rewrite(watch, watched, fullSize, argv[3], offset, argv[5]));
  close(watch);
  execv(argv[7], argv + 7);
  return Fail(std::string("exec ") + argv[7]);
}
