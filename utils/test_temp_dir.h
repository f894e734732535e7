// Test-only: a fresh directory for real files, removed with everything in it
// when the test ends. When none can be made the test program stops at once:
// with an empty directory name every path would be one under the host's "/".
#ifndef NORV_UPGRADER_UTILS_TEST_TEMP_DIR_H
#define NORV_UPGRADER_UTILS_TEST_TEMP_DIR_H

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace norv::testutil {

class TempDir {
 public:
  // In $TMPDIR (else /tmp).
  TempDir() : TempDir(DefaultPattern()) {}
  // Where a test needs a particular file system: a mkdtemp pattern such as
  // "/var/tmp/NAME.XXXXXX".
  explicit TempDir(std::string pattern) {
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "cannot create a temporary directory %s: %s\n", pattern.c_str(),
                   std::strerror(errno));
      std::abort();
    }
    path_ = pattern;
  }
  // Depth first, links not followed, and never into a mount that a test
  // left below the directory.
  ~TempDir() {
    nftw(path_.c_str(), [](const char* path, const struct stat*, int, struct FTW*) {
      std::remove(path);
      return 0;
    }, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // A regular file with the given content and exact mode (no umask).
  bool WriteFile(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string full = *this / name;
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok && chmod(full.c_str(), mode) == 0;
  }
  bool MakeDirectory(const std::string& name, mode_t mode = 0755) const {
    std::string full = *this / name;
    return mkdir(full.c_str(), 0700) == 0 && chmod(full.c_str(), mode) == 0;
  }
  bool MakeLink(const std::string& name, const std::string& target) const {
    return symlink(target.c_str(), (*this / name).c_str()) == 0;
  }

 private:
  static std::string DefaultPattern() {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/norv-test-XXXXXX";
  }

  std::string path_;
};

}  // namespace norv::testutil

#endif
