/*
 * Turns PEM text, DER bytes or a private key into a PublicKey and checks signatures with it.
 * FromPem and FromDer parse their input and Of encodes a key and hands the bytes to FromDer, so
 * all of them end in Take, which accepts the supported kinds and fills the object. OpenSSL keeps
 * its errors in a per-thread queue; CryptoError, FromDer and Verify empty it so that a later
 * message does not report an older failure.
 */
#include "upgradeFile/signature_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "utils/hex_text.h"

namespace norv::upgradeFile {

namespace {

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// The call returns 0 for a key without a named group. OpenSSL's own name for P-256 is
// "prime256v1".
bool IsP256(EVP_PKEY* key) {
  char group[64];
  size_t length = 0;
  return EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
         std::strcmp(group, "prime256v1") == 0;
}

}  // namespace

KeyHandle OwnKey(EVP_PKEY* key) { return KeyHandle(key, EVP_PKEY_free); }

bool KeyAlgorithm(EVP_PKEY* key, const char** name, std::string* error) {
  if (EVP_PKEY_is_a(key, "ED25519")) {
    *name = "ed25519";
    return true;
  }
  if (EVP_PKEY_is_a(key, "EC") && IsP256(key)) {
    *name = "ecdsa-p256";
    return true;
  }
  *error = std::string("unsupported key type ") + EVP_PKEY_get0_type_name(key) +
           " (Ed25519 or ECDSA P-256 only)";
  return false;
}

// EVP_DigestVerifyInit needs a null digest for Ed25519. Every other key gets SHA-256, so the kind
// has to be settled by KeyAlgorithm first.
const EVP_MD* SignatureDigest(EVP_PKEY* key) {
  return EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256();
}

std::string KeyFingerprint(const std::string& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  return "sha256:" + upgrader::hex::HexText(digest, length);
}

std::string CryptoError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "not a key OpenSSL can read";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool PublicKey::FromPem(const std::string& pem, PublicKey* key, std::string* error) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyHandle parsed = OwnKey(bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr);
  // The BIO reads from `pem` without copying it; the parsed key does not depend on either, so the
  // BIO can go before the result is looked at. BIO_free accepts null.
  BIO_free(bio);
  if (!parsed) {
    *error = "no PEM public key: " + CryptoError();
    return false;
  }
  return Take(parsed, key, error);
}

bool PublicKey::FromDer(const std::string& der, PublicKey* key, std::string* error) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  KeyHandle parsed = OwnKey(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())));
  // d2i_PUBKEY moves `at` past what it parsed, so trailing bytes are refused: a 44-byte Ed25519
  // key followed by one more byte stops at 44 of 45.
  if (!parsed || at != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    *error = "not a DER public key";
    return false;
  }
  return Take(parsed, key, error);
}

bool PublicKey::Of(EVP_PKEY* key, PublicKey* out, std::string* error) {
  // Given a null pointer, i2d_PUBKEY allocates the buffer, which OPENSSL_free releases after the
  // copy. Only the public half is encoded, so the resulting object holds no private key.
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0) {
    *error = "cannot encode the public key: " + CryptoError();
    return false;
  }
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return FromDer(bytes, out, error);
}

// `out` is changed only after the kind and the encoding have both succeeded, so a failure leaves
// it as it was. The DER is encoded afresh from the parsed key instead of being kept from the
// input.
bool PublicKey::Take(KeyHandle key, PublicKey* out, std::string* error) {
  const char* algorithm = nullptr;
  if (!KeyAlgorithm(key.get(), &algorithm, error)) return false;
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) {
    *error = "cannot encode the public key: " + CryptoError();
    return false;
  }
  out->der_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  out->key_ = std::move(key);
  out->algorithm_ = algorithm;
  return true;
}

// Ed25519 works only with the one-shot EVP_DigestVerify, not with piecewise updates. It returns 1
// for a match, and 0 or a negative number otherwise, hence the comparison with 1.
bool PublicKey::Verify(const std::string& message, const std::string& signature) const {
  MdContext context(EVP_MD_CTX_new());
  bool ok = context &&
            EVP_DigestVerifyInit(context.get(), nullptr, SignatureDigest(key_.get()), nullptr, key_.get()) == 1 &&
            EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace norv::upgradeFile
