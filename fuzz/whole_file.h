// Whole files in and out, for fuzz targets that hand their inputs to code
// that reads files.
#ifndef NORV_FUZZ_WHOLE_FILE_H
#define NORV_FUZZ_WHOLE_FILE_H

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace norv::fuzz {

inline bool WriteWhole(const char* path, const std::string& bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

// "(unreadable)" when the file cannot be opened.
inline std::string ReadWhole(const char* path) {
  std::string bytes;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(unreadable)";
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

}  // namespace norv::fuzz

#endif
