// SHA-1 digests of live files, compared with the digests of the database.
#ifndef NORV_UPGRADER_VALIDATOR_FILE_HASH_H
#define NORV_UPGRADER_VALIDATOR_FILE_HASH_H

#include <string>

namespace norv::upgrader::internal {

// Sets `digest` to the 40-character lowercase hexadecimal SHA-1 of the file.
// False when the file cannot be opened or read; `digest` is then unchanged.
bool FileHash(const std::string& path, std::string& digest);

// The same digest of a text held in memory.
std::string TextHash(const std::string& text);

// True when the file's digest equals `expected` exactly (case-sensitive).
bool VerifyHash(const std::string& path, const std::string& expected, bool verbose);

}  // namespace norv::upgrader::internal

#endif
