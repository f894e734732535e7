// Test helpers: the project's fresh directory per test, and small builders
// and probes for files, directories and links by their full paths.
#ifndef NORV_UPGRADER_TEST_TREE_H
#define NORV_UPGRADER_TEST_TREE_H

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "utils/test_temp_dir.h"

namespace norv::upgrader::test {

using testutil::TempDir;

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool MakeDirectory(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

inline bool MakeLink(const std::string& target, const std::string& path) {
  return symlink(target.c_str(), path.c_str()) == 0;
}

// Presence of the entry itself, links not followed.
inline bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

inline bool IsRealDirectory(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace norv::upgrader::test

#endif
