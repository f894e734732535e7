#include "validator/file_hash.h"

#include <fcntl.h>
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

// Files are hashed through one fixed buffer, never loaded whole; each read
// fills as much of it as the file gives, so that a file costs few reads.
constexpr size_t kHashReadSize = 64 * 1024;

// Feeds the whole file to the digest; false on a read error.
bool HashContent(int fd, Sha1Digest& digest) {
  unsigned char buffer[kHashReadSize];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    digest.Update(buffer, static_cast<size_t>(count));
  }
}

}  // namespace

Sha1Digest::Sha1Digest() {
  SHA1_Init(&context_);
}

void Sha1Digest::Update(const void* data, size_t size) {
  SHA1_Update(&context_, data, size);
}

std::string Sha1Digest::HexText() {
  unsigned char raw[SHA_DIGEST_LENGTH];
  SHA1_Final(raw, &context_);
  return hex::HexText(raw, sizeof raw);
}

bool FileHash(const std::string& path, std::string& digest) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    utils::PrintLine("Unable to open \"", path, "\": Error ", error);
    return false;
  }
  Sha1Digest content;
  bool complete = HashContent(fd, content);
  close(fd);
  if (!complete) return false;
  digest = content.HexText();
  return true;
}

std::string TextHash(const std::string& text) {
  Sha1Digest digest;
  digest.Update(text.data(), text.size());
  return digest.HexText();
}

bool VerifyHash(const std::string& path, const std::string& expected, bool verbose) {
  std::string local;
  if (!FileHash(path, local)) {
    if (verbose) utils::PrintLine("Unable to generate hash for ", path);
    return false;
  }
  return DigestMatches(path, expected, local, verbose);
}

bool DigestMatches(const std::string& path, const std::string& expected, const std::string& local,
                   bool verbose) {
  if (local == expected) return true;
  if (verbose) {
    utils::PrintLine("Hash mismatch for ", path);
    utils::PrintLine("  Expected: ", expected);
    utils::PrintLine("  Local: ", local);
  }
  return false;
}

}  // namespace norv::upgrader::internal
