// File helpers for the reader's tests; their scratch directory is the
// project's TempDir.
#ifndef NORV_UPGRADEFILE_TEST_FILES_H
#define NORV_UPGRADEFILE_TEST_FILES_H

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "utils/test_temp_dir.h"

namespace norv::upgradeFile::testing {

// An existing file is emptied and rewritten, so it keeps its mode and inode.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, just like an empty one.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned int ModeOf(const std::string& path) {
  struct stat st;
  // lstat reports a link itself, not what it points to. ~0u lies above 07777, so it equals no real
  // mode.
  if (lstat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

}  // namespace norv::upgradeFile::testing

#endif
