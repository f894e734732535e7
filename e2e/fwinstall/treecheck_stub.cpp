// Stands in for treecheck (entry 2 of the test packages): prints what
// fwinstall handed over and what the board looked like when it ran, then
// exits with status 0, or ends as the board file kOutcomeFile says: "exit N"
// or "signal N".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string LinkTarget(const char* path) {
  char target[256];
  ssize_t n = readlink(path, target, sizeof target);
  return n < 0 ? std::string("(no link)") : std::string(target, static_cast<size_t>(n));
}

const char* Kind(const char* path) {
  struct stat status;
  if (lstat(path, &status) != 0) return "missing";
  if (S_ISLNK(status.st_mode)) return "a link";
  if (S_ISDIR(status.st_mode)) return "a directory";
  return "something else";
}

const char kOutcomeFile[] = "/etc/treecheck-stub-outcome";

int Finish() {
  std::ifstream in(kOutcomeFile);
  std::string how;
  int number = 0;
  if (!(in >> how >> number)) return 0;
  std::fflush(stdout);
  if (how == "signal") kill(getpid(), number);
  return number;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += std::string(" ") + argv[i];
  std::printf("treecheck-stub:%s\n", arguments.c_str());
  for (const char* link : {"/usr/lib/libsqlite3.so", "/usr/lib/libsqlite3.so.0"})
    std::printf("treecheck-stub: %s -> %s\n", link, LinkTarget(link).c_str());
  std::printf("treecheck-stub: /var/log is %s\n", Kind("/var/log"));
  return Finish();
}
