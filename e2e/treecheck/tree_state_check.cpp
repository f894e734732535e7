// Test-only, runs on the board: checks a tree against a manifest of what
// each path may be, and looks for staging names nobody listed.
//
//   tree_state_check MANIFEST [--tree DIR]... [--flat DIR]...
//
// A manifest line is a path and the states it may be in (tree_state.h),
// TAB-separated. --tree scans DIR and everything below it, --flat only DIR
// itself, for names that begin with ".treecheck-" and are not in the
// manifest. Every finding is a line beginning "CHECK: "; the exit status is 0
// when there is none, 1 when there are, 2 when the manifest cannot be read.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/treecheck/tree_state.h"
#include "validator/file_hash.h"

namespace {

namespace state = norv::treecheck_e2e::state;
using Manifest = std::map<std::string, std::vector<std::string>>;

std::string CurrentState(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return state::kAbsent;
  unsigned perm = st.st_mode & 0777;
  if (S_ISDIR(st.st_mode)) return state::Directory(perm);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    return state::Link(length < 0 ? "?" : std::string(target, static_cast<size_t>(length)));
  }
  std::string digest;
  if (S_ISREG(st.st_mode) && norv::upgrader::internal::FileHash(path, digest)) {
    return state::File(digest, perm);
  }
  return "other";
}

bool ReadManifest(const std::string& path, Manifest& manifest) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string entry, allowed;
    std::getline(fields, entry, '\t');
    while (std::getline(fields, allowed, '\t')) manifest[entry].push_back(allowed);
  }
  return true;
}

int CheckStates(const Manifest& manifest) {
  int findings = 0;
  for (const auto& [path, allowed] : manifest) {
    std::string current = CurrentState(path);
    bool ok = false;
    for (const std::string& state : allowed) ok = ok || state::Matches(state, current);
    if (ok) continue;
    ++findings;
    std::cout << "CHECK: " << path << " is " << current << ", may be";
    for (const std::string& state : allowed) std::cout << " " << state;
    std::cout << "\n";
  }
  return findings;
}

int ScanForStagingNames(const std::string& directory, bool recursive, const Manifest& manifest) {
  int findings = 0;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> below;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = directory == "/" ? "/" + name : directory + "/" + name;
    if (name.rfind(".treecheck-", 0) == 0 && manifest.count(path) == 0) {
      ++findings;
      std::cout << "CHECK: leftover " << path << "\n";
    }
    if (recursive && entry->d_type == DT_DIR) below.push_back(path);
  }
  closedir(dir);
  for (const std::string& path : below) findings += ScanForStagingNames(path, true, manifest);
  return findings;
}

}  // namespace

int main(int argc, char** argv) {
  Manifest manifest;
  if (argc < 2 || !ReadManifest(argv[1], manifest)) {
    std::cout << "CHECK: cannot read the manifest\n";
    return 2;
  }
  int findings = CheckStates(manifest);
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    findings += ScanForStagingNames(argv[i + 1], option == "--tree", manifest);
  }
  std::cout.flush();
  return findings == 0 ? 0 : 1;
}
