// The keys that sign packages: Ed25519, or ECDSA on the curve P-256 for
// hardware tokens that lack Ed25519. Both sides of a signature use these
// rules: the board with its public keys, fwpkg with a private one.
#ifndef NORV_UPGRADEFILE_SIGNATURE_KEY_H
#define NORV_UPGRADEFILE_SIGNATURE_KEY_H

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;

namespace norv::upgradeFile {

using KeyHandle = std::shared_ptr<EVP_PKEY>;

// Takes ownership of `key` (which may be null).
KeyHandle OwnKey(EVP_PKEY* key);

// "ed25519" or "ecdsa-p256"; false with *error for any other key.
bool KeyAlgorithm(EVP_PKEY* key, const char** name, std::string* error);

// The digest the signature algorithm of `key` hashes with: none for
// Ed25519, which signs the message itself; SHA-256 for ECDSA.
const EVP_MD* SignatureDigest(EVP_PKEY* key);

// "sha256:" and the SHA-256 of a DER SubjectPublicKeyInfo, in hex.
std::string KeyFingerprint(const std::string& der);

// A public key of a supported kind, with its DER SubjectPublicKeyInfo.
class PublicKey {
 public:
  // From a PEM "PUBLIC KEY" block.
  static bool FromPem(const std::string& pem, PublicKey* key, std::string* error);
  static bool FromDer(const std::string& der, PublicKey* key, std::string* error);
  // The public half of a private key.
  static bool Of(EVP_PKEY* key, PublicKey* out, std::string* error);

  const std::string& Der() const { return der_; }
  std::string Fingerprint() const { return KeyFingerprint(der_); }
  const char* Algorithm() const { return algorithm_; }
  bool Verify(const std::string& message, const std::string& signature) const;

 private:
  static bool Take(KeyHandle key, PublicKey* out, std::string* error);

  KeyHandle key_;
  std::string der_;
  const char* algorithm_ = "";
};

// The last OpenSSL error as text, and the queue emptied.
std::string CryptoError();

}  // namespace norv::upgradeFile

#endif
