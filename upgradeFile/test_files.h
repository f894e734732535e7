// Scratch files for the reader's tests: a private temporary directory that
// is removed with everything in it when the test ends. When none can be made
// the test program stops at once, before any path is formed from it.
#ifndef NORV_UPGRADEFILE_TEST_FILES_H
#define NORV_UPGRADEFILE_TEST_FILES_H

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace norv::upgradeFile::testing {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "upgradefile-test-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
      std::fprintf(stderr, "cannot create a temporary directory %s: %s\n", pattern.c_str(),
                   std::strerror(errno));
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned int ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

}  // namespace norv::upgradeFile::testing

#endif
