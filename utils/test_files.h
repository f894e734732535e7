// Test-only: files, directories and links on the host by their full paths,
// and what stands at a path. Paths are never followed through a link unless
// a name says so. A write that the host refuses fails the current test.
#ifndef NORV_UPGRADER_UTILS_TEST_FILES_H
#define NORV_UPGRADER_UTILS_TEST_FILES_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace norv::testutil {

// Creates (mode 0666 less the umask) or empties the file, then writes it.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  EXPECT_TRUE(out) << "cannot write " << path;
}

// The whole content; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode passes through the umask, as for any mkdir.
inline bool MakeDirectory(const std::string& path, mode_t mode = 0755) {
  return mkdir(path.c_str(), mode) == 0;
}

inline bool MakeLink(const std::string& target, const std::string& path) {
  return symlink(target.c_str(), path.c_str()) == 0;
}

inline bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

inline bool IsRealDirectory(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

inline bool IsRegularFile(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

inline bool IsLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// st_mode & 07777 of the path itself; all bits set when nothing is there.
inline mode_t ModeOf(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return static_cast<mode_t>(-1);
  return status.st_mode & 07777;
}

}  // namespace norv::testutil

#endif
