// What to say when a key file on the command line cannot be used: a file
// that is not there, or the other half of the key pair than the command
// takes (fwpkg keygen NAME writes NAME.key, the private key, and NAME.pub),
// or no regular file at all.
#ifndef NORV_FWPKG_KEY_FILE_HINTS_H
#define NORV_FWPKG_KEY_FILE_HINTS_H

#include <string>

namespace norv::fwpkg {

// For a file given where a public key belongs (verify --key): what is
// wrong with it and what to give instead; "" when neither case applies.
std::string PublicKeyFileHint(const std::string& path);

// The same where a private key belongs (sign --key, build --sign).
std::string PrivateKeyFileHint(const std::string& path);

// "PATH: not a regular file" when something stands at `path` (links
// followed) that is no regular file: a key argument is refused as the
// package argument is, so that a FIFO is not waited for and a directory not
// searched. "" for a regular file and for a path where nothing is found.
std::string NotARegularKeyFile(const std::string& path);

}  // namespace norv::fwpkg

#endif
