#include "upgradeFile/trusted_keys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace norv::upgradeFile {

namespace {

// A PEM public key is well under a kilobyte.
constexpr size_t kLargestKeyFile = 64 * 1024;

// Working on the open descriptor ties the type check and the reads to the same file. The size is
// checked after each append: 16 full buffers make 65536 bytes and pass, one byte more is refused.
bool ReadSmallRegularFile(int fd, std::string* text, std::string* error) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    *error = strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > kLargestKeyFile) {
      *error = "too large for a key";
      return false;
    }
  }
}

bool ReadKeyFile(const std::string& path, std::string* text, std::string* error) {
  // Without waiting on a FIFO planted in the directory.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = strerror(errno);
    return false;
  }
  bool ok = ReadSmallRegularFile(fd, text, error);
  close(fd);
  return ok;
}

// Whether anything, a dangling link included, stands at `path` (trailing
// slashes left out, which would follow a link).
bool SomethingAt(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  const std::string entry = end == std::string::npos ? "/" : path.substr(0, end + 1);
  struct stat status;
  return lstat(entry.c_str(), &status) == 0;
}

}  // namespace

void TrustedKeys::LoadDirectory(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (!listing) {
    // Something that is there and cannot be listed may hold keys: it
    // trusts nothing and still asks for signatures. So does a link that
    // leads nowhere (a key directory on a filesystem that is not there):
    // only a path where nothing at all stands holds no key.
    const int error = errno;
    if (error != ENOENT || SomethingAt(directory)) {
      ++keyFiles_;
      failures_.push_back({directory, strerror(error)});
    }
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  for (const std::string& name : names) LoadFile(prefix + name);
}

bool TrustedKeys::LoadFile(const std::string& path) {
  // Counted before the read, so that a file that fails still makes Required() true.
  ++keyFiles_;
  std::string text, error;
  PublicKey key;
  if (!ReadKeyFile(path, &text, &error) || !PublicKey::FromPem(text, &key, &error)) {
    failures_.push_back({path, error});
    return false;
  }
  keys_.push_back(key);
  return true;
}

// The pointer refers into keys_, so a later LoadFile or Add may invalidate it.
const PublicKey* TrustedKeys::Find(const std::string& der) const {
  for (const PublicKey& key : keys_) {
    if (key.Der() == der) return &key;
  }
  return nullptr;
}

}  // namespace norv::upgradeFile
