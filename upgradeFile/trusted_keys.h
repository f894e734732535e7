// The public keys a package must be signed with. On the board they are the
// files of one directory; fwpkg takes them from its command line.
#ifndef NORV_UPGRADEFILE_TRUSTED_KEYS_H
#define NORV_UPGRADEFILE_TRUSTED_KEYS_H

#include <string>
#include <vector>

#include "upgradeFile/signature_key.h"

namespace norv::upgradeFile {

struct KeyFileFailure {
  std::string path;
  std::string reason;
};

class TrustedKeys {
 public:
  // Every entry of `directory` other than "." and ".." is a key file, read
  // in name order. A missing or empty directory holds no key file; anything
  // else at its path that cannot be listed (a file, a FIFO, a link to either
  // or to nothing) counts as a key file that failed.
  void LoadDirectory(const std::string& directory);
  // One PEM public key file; one that cannot be read or parsed is recorded
  // as a failure and never trusted.
  bool LoadFile(const std::string& path);
  void Add(const PublicKey& key) { keys_.push_back(key); ++keyFiles_; }

  // Whether packages must be signed: some key file was there, whether or
  // not it could be read.
  bool Required() const { return keyFiles_ > 0; }
  const std::vector<PublicKey>& Keys() const { return keys_; }
  const std::vector<KeyFileFailure>& Failures() const { return failures_; }
  // The trusted key whose DER SubjectPublicKeyInfo is `der`, or null.
  const PublicKey* Find(const std::string& der) const;

 private:
  size_t keyFiles_ = 0;
  std::vector<PublicKey> keys_;
  std::vector<KeyFileFailure> failures_;
};

}  // namespace norv::upgradeFile

#endif
