#include "upgrader/installed_version.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/io.h"
#include "utils/path_names.h"

namespace norv::upgrader {

namespace {

// 18446744073709551615 and the line end.
constexpr off_t kLongestRecord = 21;

bool Refuse(const std::string& path, const std::string& what, std::string* cause) {
  *cause = "installed version " + path + " " + what;
  return false;
}

std::string SystemError(const char* what, const std::string& path) {
  return std::string("cannot ") + what + " " + path + ": " + strerror(errno);
}

// What the record holds when it is one decimal number and a line end.
bool ParseRecord(const std::string& text, uint64_t* version, std::string* what) {
  size_t digits = 0;
  uint64_t value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      *what = "holds a number larger than 64 bits";
      return false;
    }
    value = value * 10 + digit;
  }
  if (digits == 0 || text.size() != digits + 1 || text[digits] != '\n') {
    *what = "does not hold one decimal number and a line end";
    return false;
  }
  *version = value;
  return true;
}

// The whole of a small regular file of `size` bytes, opened without
// following a link or waiting on a FIFO put there since it was looked at.
bool ReadSmallFile(const std::string& path, off_t size, std::string* text, std::string* what) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *what = std::string("cannot be read: ") + strerror(errno);
    return false;
  }
  struct stat status;
  char buffer[kLongestRecord + 1];
  ssize_t n = -1;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != size) {
    *what = "changed while it was read";
  } else {
    do {
      n = read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) *what = std::string("cannot be read: ") + strerror(errno);
  }
  close(fd);
  if (n < 0) return false;
  text->assign(buffer, static_cast<size_t>(n));
  return true;
}

bool SyncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

bool WriteStaged(const std::string& staging, const std::string& text, std::string* cause) {
  int fd = open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *cause = SystemError("create", staging);
    return false;
  }
  bool ok = io::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (!ok) *cause = SystemError("write", staging);
  if (close(fd) != 0 && ok) {
    *cause = SystemError("write", staging);
    ok = false;
  }
  return ok;
}

}  // namespace

bool ReadInstalledVersion(const std::string& path, upgradeFile::InstalledVersion* installed,
                          std::string* cause) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) return Refuse(path, std::string("cannot be read: ") + strerror(errno), cause);
    *installed = upgradeFile::InstalledVersion();
    return true;
  }
  if (S_ISLNK(status.st_mode)) return Refuse(path, "is a symbolic link", cause);
  if (S_ISDIR(status.st_mode)) return Refuse(path, "is a directory", cause);
  if (!S_ISREG(status.st_mode)) return Refuse(path, "is not a regular file", cause);
  if (status.st_size == 0) return Refuse(path, "is empty", cause);
  if (status.st_size > kLongestRecord) {
    return Refuse(path, "is " + std::to_string(static_cast<uint64_t>(status.st_size)) +
                            " bytes long, longer than any version", cause);
  }
  std::string text, what;
  uint64_t version = 0;
  if (!ReadSmallFile(path, status.st_size, &text, &what) || !ParseRecord(text, &version, &what)) {
    return Refuse(path, what, cause);
  }
  installed->recorded = true;
  installed->version = version;
  return true;
}

bool WriteInstalledVersion(const std::string& path, uint64_t version, std::string* cause) {
  const std::string directory = paths::DirectoryOf(path);
  const std::string staging = directory + "/." + paths::BaseNameOf(path) + ".new";
  // One left by an interrupted run is replaced.
  unlink(staging.c_str());
  bool ok = WriteStaged(staging, std::to_string(version) + "\n", cause);
  if (ok && rename(staging.c_str(), path.c_str()) != 0) {
    *cause = SystemError("rename", staging + " to " + path);
    ok = false;
  }
  if (!ok) {
    unlink(staging.c_str());
    return false;
  }
  if (!SyncDirectory(directory)) {
    *cause = SystemError("sync", directory);
    return false;
  }
  return true;
}

}  // namespace norv::upgrader
