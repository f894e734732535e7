/*
 * Gives each fuzz input the same empty starting point within one long-lived process.
 * PrepareProcess runs first and does its work once: it confines the process, then records the
 * working directory as a chain of parents. ResetScratchRoot reads that chain, and the flag
 * MountOtherFilesystem sets, to decide what survives while the rest of the root is deleted. Setup
 * steps that fail mostly end in Violation, which aborts.
 */
#include "fuzz/validator/treecheck_fuzz.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "fuzz/confine.h"
#include "utils/io.h"
#include "validator/log.h"

namespace norv::fuzz::treecheck {

const char kWorkDirectory[] = "/fuzz";
const char kOtherFilesystem[] = "/volatile";

namespace {

bool& OtherFilesystemMounted() {
  static bool mounted = false;
  return mounted;
}

// The working directory as a chain of directories from the root.
std::vector<std::string>& WorkingChain() {
  static std::vector<std::string> chain;
  return chain;
}

void IgnoreLog(int, const std::string&) {}

std::string Join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// lstat makes a symbolic link count as itself, so the link is unlinked and its target stays. A
// name that is already gone is no error.
void Remove(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  std::string err;
  if (!EmptyDirectory(path, &err) || rmdir(path.c_str()) != 0) {
    Violation("cannot reset the scratch root at " + path + ": " + err + " " + strerror(errno));
  }
}

void RemoveAllBut(const std::string& directory, const std::set<std::string>& kept) {
  for (const std::string& name : NamesIn(directory)) {
    if (kept.count(name) == 0) Remove(Join(directory, name));
  }
}

}  // namespace

// The names are collected and the directory closed before returning, so RemoveAllBut can delete
// entries without disturbing a running readdir. A directory that cannot be opened gives an empty
// list.
std::vector<std::string> NamesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        names.push_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

void AbsoluteArtifactPrefix(int* argc, char*** argv) {
  // argv keeps pointers into these strings, so they are static, and a deque, whose push_back does
  // not move earlier elements.
  static std::deque<std::string> rewritten;
  const std::string flag = "-artifact_prefix=";
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return;
  for (int i = 1; i < *argc; ++i) {
    std::string argument = (*argv)[i];
    // In /work, "-artifact_prefix=out/" becomes "-artifact_prefix=/work/out/"; an absolute value
    // is left alone.
    if (argument.compare(0, flag.size(), flag) != 0 || argument[flag.size()] == '/') continue;
    rewritten.push_back(flag + cwd + "/" + argument.substr(flag.size()));
    (*argv)[i] = const_cast<char*>(rewritten.back().c_str());
  }
}

void PrepareProcess(unsigned long maxFileBytes) {
  static bool prepared = false;
  if (prepared) return;
  ConfineOrAbort();
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) Violation("no working directory");
  // For /a/b/c the chain is "/a", "/a/b", "/a/b/c"; for the root itself it is just "/".
  for (const char* slash = strchr(cwd + 1, '/');; slash = strchr(slash + 1, '/')) {
    WorkingChain().push_back(slash ? std::string(cwd, static_cast<size_t>(slash - cwd)) : cwd);
    if (slash == nullptr) break;
  }
  upgrader::log::SetSink(IgnoreLog);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) Violation("cannot silence standard output");
  close(devNull);
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft limit drops, so MakeSparse in board.cpp can raise it to the hard one for a
  // moment.
  limit.rlim_cur = maxFileBytes;
  setrlimit(RLIMIT_FSIZE, &limit);
  // By default SIGXFSZ would kill the process at the limit; ignored, it lets the write fail with
  // EFBIG.
  signal(SIGXFSZ, SIG_IGN);
  prepared = true;
}

void MountOtherFilesystem() {
  if (OtherFilesystemMounted()) return;
  if (mkdir(kOtherFilesystem, 0755) != 0 ||
      mount("tmpfs", kOtherFilesystem, "tmpfs", 0, "mode=0755,size=16m") != 0) {
    Violation(std::string("cannot mount a tmpfs at ") + kOtherFilesystem + ": " + strerror(errno));
  }
  OtherFilesystemMounted() = true;
}

void ResetScratchRoot() {
  const std::vector<std::string>& chain = WorkingChain();
  std::set<std::string> atRoot = {"dev", "proc"};
  if (OtherFilesystemMounted()) {
    // Skips the leading slash, since RemoveAllBut compares bare names.
    atRoot.insert(kOtherFilesystem + 1);
    std::string err;
    if (!EmptyDirectory(kOtherFilesystem, &err) || chmod(kOtherFilesystem, 0755) != 0) {
      Violation("cannot reset " + std::string(kOtherFilesystem) + ": " + err);
    }
  }
  if (chain.size() > 1 || (chain.size() == 1 && chain[0] != "/")) {
    atRoot.insert(chain[0].substr(1));
  }
  RemoveAllBut("/", atRoot);
  RemoveAllBut("/dev", {"null", "zero", "urandom"});
  // With the chain above, /a keeps only "b" and /a/b only "c"; the last directory is not visited,
  // so its contents stay.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    RemoveAllBut(chain[i], {chain[i + 1].substr(chain[i].size() + 1)});
  }
  if (mkdir(kWorkDirectory, 0755) != 0) Violation("cannot make the work directory");
}

// Holding a descriptor instead of a path lets the destructor return even if the directory was
// renamed meanwhile.
WorkingDirectory::WorkingDirectory(const std::string& directory)
    : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (previous_ < 0 || chdir(directory.c_str()) != 0) Violation("cannot enter " + directory);
}

WorkingDirectory::~WorkingDirectory() {
  if (fchdir(previous_) != 0) Violation("cannot return to the working directory");
  close(previous_);
}

void WriteScratchFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0 && upgrader::io::WriteAll(fd, content.data(), content.size());
  if (fd >= 0) close(fd);
  if (!written) Violation("cannot write " + path);
}

void Violation(const std::string& what) {
  fprintf(stderr, "treecheck fuzz: %s\n", what.c_str());
  abort();
}

}  // namespace norv::fuzz::treecheck
