#include "validator/file_hash.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "utils/hex_text.h"
#include "utils/print_line.h"

// The SHA1_* calls are the digest interface the board's libcrypto provides;
// OpenSSL 3 marks them deprecated in favour of EVP.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace norv::upgrader::internal {

namespace {

// Files are hashed through a small fixed buffer: no file is ever loaded whole.
constexpr size_t kHashBlockSize = 1024;

// Feeds the whole file to the digest; false on a read error.
bool HashContent(int fd, SHA_CTX& context) {
  unsigned char buffer[kHashBlockSize];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    SHA1_Update(&context, buffer, static_cast<size_t>(count));
  }
}

}  // namespace

bool FileHash(const std::string& path, std::string& digest) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    utils::PrintLine("Unable to open \"", path, "\": Error ", error);
    return false;
  }
  SHA_CTX context;
  SHA1_Init(&context);
  bool complete = HashContent(fd, context);
  unsigned char raw[SHA_DIGEST_LENGTH];
  SHA1_Final(raw, &context);
  close(fd);
  if (!complete) return false;
  digest = hex::HexText(raw, sizeof raw);
  return true;
}

std::string TextHash(const std::string& text) {
  unsigned char raw[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), raw);
  return hex::HexText(raw, sizeof raw);
}

bool VerifyHash(const std::string& path, const std::string& expected, bool verbose) {
  std::string local;
  if (!FileHash(path, local)) {
    if (verbose) utils::PrintLine("Unable to generate hash for ", path);
    return false;
  }
  if (local == expected) return true;
  if (verbose) {
    utils::PrintLine("Hash mismatch for ", path);
    utils::PrintLine("  Expected: ", expected);
    utils::PrintLine("  Local: ", local);
  }
  return false;
}

}  // namespace norv::upgrader::internal
