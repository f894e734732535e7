#include "fwpkg/key_file_hints.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norv::fwpkg {

namespace {

enum class PemKind { kNone, kPublicKey, kPrivateKey };

// A PEM key names its kind in its first line.
constexpr size_t kPemStartSize = 256;

bool IsMissing(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// The kind of key the file's first PEM block holds; without waiting on a
// FIFO and without reading anything but a regular file.
PemKind KindOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PemKind::kNone;
  struct stat status;
  char buffer[kPemStartSize];
  ssize_t n = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? read(fd, buffer, sizeof buffer) : -1;
  close(fd);
  if (n <= 0) return PemKind::kNone;
  const std::string start(buffer, static_cast<size_t>(n));
  const size_t line = start.find("-----BEGIN ");
  const size_t end = start.find("-----", line == std::string::npos ? 0 : line + 11);
  if (line == std::string::npos || end == std::string::npos) return PemKind::kNone;
  const std::string label = start.substr(line + 11, end - line - 11);
  auto endsWith = [&label](const std::string& tail) {
    return label.size() >= tail.size() && label.compare(label.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (endsWith("PRIVATE KEY")) return PemKind::kPrivateKey;
  if (endsWith("PUBLIC KEY")) return PemKind::kPublicKey;
  return PemKind::kNone;
}

// "NAME.to" for "NAME.from", as keygen names the pair; "" otherwise.
std::string OtherHalf(const std::string& path, const std::string& from, const std::string& to) {
  if (path.size() <= from.size() || path.compare(path.size() - from.size(), from.size(), from) != 0) return "";
  return " (" + path.substr(0, path.size() - from.size()) + to + ")";
}

}  // namespace

std::string PublicKeyFileHint(const std::string& path) {
  if (IsMissing(path)) {
    return "no such key file; give a PEM public key (the NAME.pub that 'fwpkg keygen NAME' writes)";
  }
  if (KindOf(path) == PemKind::kPrivateKey) {
    return "this is a private key; give its .pub" + OtherHalf(path, ".key", ".pub");
  }
  return "";
}

std::string PrivateKeyFileHint(const std::string& path) {
  if (IsMissing(path)) {
    return "no such key file; give a private key (the NAME.key that 'fwpkg keygen NAME' writes) "
           "or a key's URI";
  }
  if (KindOf(path) == PemKind::kPublicKey) {
    return "this is a public key; give its private key" + OtherHalf(path, ".pub", ".key");
  }
  return "";
}

std::string NotARegularKeyFile(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return "";
  return path + ": not a regular file";
}

}  // namespace norv::fwpkg
