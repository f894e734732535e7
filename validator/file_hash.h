// SHA-1 digests of live files, compared with the digests of the database.
#ifndef NORV_UPGRADER_VALIDATOR_FILE_HASH_H
#define NORV_UPGRADER_VALIDATOR_FILE_HASH_H

#include <openssl/sha.h>

#include <cstddef>
#include <string>

namespace norv::upgrader::internal {

// A SHA-1 digest computed piece by piece, as the content goes by.
class Sha1Digest {
 public:
  Sha1Digest();
  void Update(const void* data, size_t size);
  // The 40-character lowercase hexadecimal digest of everything given.
  std::string HexText();

 private:
  SHA_CTX context_;
};

// Sets `digest` to the 40-character lowercase hexadecimal SHA-1 of the file.
// False when the file cannot be opened or read; `digest` is then unchanged.
bool FileHash(const std::string& path, std::string& digest);

// The same digest of a text held in memory.
std::string TextHash(const std::string& text);

// True when the file's digest equals `expected` exactly (case-sensitive).
bool VerifyHash(const std::string& path, const std::string& expected, bool verbose);

// True when the digest `local` of the content meant for `path` equals
// `expected` exactly; when it does not and `verbose` is set, explains the
// difference as VerifyHash does.
bool DigestMatches(const std::string& path, const std::string& expected, const std::string& local,
                   bool verbose);

}  // namespace norv::upgrader::internal

#endif
