// The private key that fwpkg signs packages with: Ed25519 (the default) or
// ECDSA P-256. It comes from a PEM file, from a store that an OpenSSL
// provider offers under a URI, or, for "pkcs11:" URIs that no provider
// takes, from a PKCS#11 token through OpenSSL's pkcs11 engine.
#ifndef NORV_FWPKG_SIGNING_KEY_H
#define NORV_FWPKG_SIGNING_KEY_H

#include <string>

#include "upgradeFile/signature_key.h"

namespace norv::fwpkg {

constexpr char kDefaultKeyAlgorithm[] = "ed25519";

class SigningKey {
 public:
  // A fresh key of `algorithm`: "ed25519" or "ecdsa-p256".
  bool Generate(const std::string& algorithm, std::string* error);
  // `source` is a file, or a URI (scheme and colon) that names no file. A
  // path that is there and no regular file (links followed) is refused.
  bool Load(const std::string& source, std::string* error);

  bool Sign(const std::string& message, std::string* signature, std::string* error) const;
  const upgradeFile::PublicKey& Public() const { return public_; }
  // PKCS#8, not encrypted; SubjectPublicKeyInfo.
  bool PrivatePem(std::string* pem, std::string* error) const;
  bool PublicPem(std::string* pem, std::string* error) const;

 private:
  bool Take(upgradeFile::KeyHandle key, const std::string& source, std::string* error);

  upgradeFile::KeyHandle key_;
  upgradeFile::PublicKey public_;
};

}  // namespace norv::fwpkg

#endif
