// Type tests, size and modification time of paths on the live filesystem.
#include "utils/file_types.h"

#include <sys/stat.h>

#include <cstdint>

#include "utils/print_line.h"

namespace norv::upgrader::utils {

namespace {

bool StatType(const std::string& path, mode_t type) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// Sizes that do not fit 32 bits saturate, so a huge file never looks small.
unsigned int ClampedSize(off_t size) {
  if (size < 0) return 0;
  if (static_cast<uint64_t>(size) >= UINT32_MAX) return UINT32_MAX;
  return static_cast<unsigned int>(size);
}

}  // namespace

bool DirectoryExists(const std::string& path) {
  return StatType(path, S_IFDIR);
}

bool FileExists(const std::string& path) {
  return StatType(path, S_IFREG);
}

bool LinkExists(const std::string& path, bool verbose) {
  struct stat st;
  if (verbose) {
    if (lstat(path.c_str(), &st) != 0) {
      PrintLine("Unable to lstat ", path);
    } else if ((st.st_mode & S_IFMT) != S_IFLNK) {
      PrintLine("Link ", path, " has mode ", static_cast<unsigned int>(st.st_mode));
    }
  }
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFLNK;
}

bool FileSize(const std::string& path, unsigned int& size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) {
    return false;
  }
  size = ClampedSize(st.st_size);
  return true;
}

time_t FileModificationTime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

}  // namespace norv::upgrader::utils
