// Another user of the board, for the tests on the board simulator: plants
// things in /tmp as uid and gid 1000 before fwinstall runs, and may keep
// one file open to rewrite it behind fwinstall's back.
//
//   local_user ACTION... -- COMMAND...
//
//   file:PATH            a regular file of mode 0666
//   fifo:PATH            a FIFO of mode 0666
//   link:PATH=TARGET     a symbolic link
//   directory:PATH       a directory holding a file, a FIFO, a link to /etc
//                        and a directory with a file of its own
//   copy:PATH=SOURCE     a regular file of mode 0644 with SOURCE's bytes
//   rewrite:PATH=SOURCE  a regular file of mode 0777, kept open: once
//                        someone else closes it after writing, SOURCE's
//                        bytes are written over it through the descriptor
//                        kept; when it is removed first, PATH is opened for
//                        writing again by name once it is there again
//
// A forked child does the actions as the other user; once they are done the
// parent runs COMMAND in its own place, as root. The child reports on
// standard error ("local-user: ..."); a child that rewrites waits for that
// at most 60 s and then ends.
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;
constexpr unsigned kRewriteSeconds = 60;

void Report(const std::string& text) { std::fprintf(stderr, "local-user: %s\n", text.c_str()); }

bool Fail(const std::string& what) {
  Report(what + ": " + std::strerror(errno));
  return false;
}

bool ReadAll(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes->append(buffer, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

bool WriteAllAt0(int fd, const std::string& bytes) {
  if (ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A file of `mode` whatever the umask; -1 on failure.
int CreateFile(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0 && fchmod(fd, mode) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PlantFile(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = CreateFile(path, mode);
  bool ok = fd >= 0 && WriteAllAt0(fd, bytes);
  if (fd >= 0) close(fd);
  return ok || Fail("planting " + path);
}

bool PlantDirectory(const std::string& path) {
  bool ok = mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0 &&
            PlantFile(path + "/file", "planted\n", 0666) && mkfifo((path + "/fifo").c_str(), 0666) == 0 &&
            symlink("/etc", (path + "/etc").c_str()) == 0 && mkdir((path + "/sub").c_str(), 0777) == 0 &&
            PlantFile(path + "/sub/file", "planted\n", 0666);
  return ok || Fail("planting the directory " + path);
}

// Waits until the file open as `fd` is closed by a writer, then rewrites
// it; or until it is removed, then tries to open `path` for writing.
void RewriteBehindTheWriter(int fd, const std::string& path, const std::string& bytes) {
  alarm(kRewriteSeconds);
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, path.c_str(), IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
    Fail("watching " + path);
    return;
  }
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0) {
      Fail("reading events of " + path);
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      struct stat status;
      if (event->mask & IN_CLOSE_WRITE) {
        if (WriteAllAt0(fd, bytes)) Report("rewrote " + path);
        else Fail("rewriting " + path);
        return;
      }
      if (fstat(fd, &status) == 0 && status.st_nlink == 0) {
        // Once the writer has made its new file there.
        int again = -1;
        for (int wait = 0; wait < 2000; ++wait) {
          again = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (again >= 0 || errno != ENOENT) break;
          usleep(1000);
        }
        if (again >= 0) {
          Report("reopened " + path + " for writing");
          WriteAllAt0(again, bytes);
          close(again);
        } else {
          Fail(path + " was removed; opening it again for writing");
        }
        return;
      }
    }
  }
}

struct Action {
  std::string kind, path, argument;
};

bool ParseAction(const std::string& text, Action* action) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  action->kind = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  size_t equals = rest.find('=');
  action->path = rest.substr(0, equals);
  if (equals != std::string::npos) action->argument = rest.substr(equals + 1);
  return true;
}

// Does every action; returns the descriptor and bytes of a rewrite, if any.
bool Plant(const std::vector<Action>& actions, int* rewriteFd, std::string* rewritePath,
           std::string* rewriteBytes) {
  for (const Action& a : actions) {
    std::string bytes;
    if ((a.kind == "copy" || a.kind == "rewrite") && !ReadAll(a.argument, &bytes)) return Fail("reading " + a.argument);
    bool ok;
    if (a.kind == "file") ok = PlantFile(a.path, "planted\n", 0666);
    else if (a.kind == "fifo") ok = (mkfifo(a.path.c_str(), 0666) == 0 && chmod(a.path.c_str(), 0666) == 0) || Fail("planting " + a.path);
    else if (a.kind == "link") ok = symlink(a.argument.c_str(), a.path.c_str()) == 0 || Fail("planting " + a.path);
    else if (a.kind == "directory") ok = PlantDirectory(a.path);
    else if (a.kind == "copy") ok = PlantFile(a.path, bytes, 0644);
    else {
      *rewriteFd = CreateFile(a.path, 0777);
      *rewritePath = a.path;
      *rewriteBytes = bytes;
      ok = *rewriteFd >= 0 || Fail("planting " + a.path);
    }
    if (!ok) return false;
  }
  return true;
}

bool BecomeTheUser() {
  return (setgroups(0, nullptr) == 0 && setresgid(kGroup, kGroup, kGroup) == 0 &&
          setresuid(kUser, kUser, kUser) == 0) ||
         Fail("becoming uid " + std::to_string(kUser));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Action> actions;
  int command = 1;
  for (; command < argc && std::strcmp(argv[command], "--") != 0; ++command) {
    Action action;
    if (!ParseAction(argv[command], &action) ||
        (action.kind != "file" && action.kind != "fifo" && action.kind != "link" && action.kind != "directory" &&
         action.kind != "copy" && action.kind != "rewrite")) {
      Report(std::string("unknown action ") + argv[command]);
      return 2;
    }
    actions.push_back(action);
  }
  if (command + 1 >= argc) {
    Report("usage: local_user ACTION... -- COMMAND...");
    return 2;
  }
  int ready[2];
  pid_t child = pipe2(ready, O_CLOEXEC) == 0 ? fork() : -1;
  if (child < 0) {
    Fail("starting the other user");
    return 1;
  }
  if (child == 0) {
    close(ready[0]);
    int fd = -1;
    std::string path, bytes;
    bool planted = BecomeTheUser() && Plant(actions, &fd, &path, &bytes);
    char done = planted ? 'y' : 'n';
    if (write(ready[1], &done, 1) != 1) _exit(1);
    close(ready[1]);
    if (planted && fd >= 0) RewriteBehindTheWriter(fd, path, bytes);
    _exit(planted ? 0 : 1);
  }
  close(ready[1]);
  char done = 'n';
  if (read(ready[0], &done, 1) != 1 || done != 'y') {
    Report("nothing run: the actions failed");
    return 1;
  }
  close(ready[0]);
  execv(argv[command + 1], argv + command + 1);
  Fail(std::string("exec ") + argv[command + 1]);
  return 1;
}
