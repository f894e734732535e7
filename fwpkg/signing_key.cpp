/*
 * Obtains a private key, derives its public half and signs messages with it through OpenSSL.
 * Generate and Load both end in Take, which fills key_ and public_ together, so one of them has to
 * succeed before Sign, PrivatePem or PublicPem is called. Load goes through OpenSSL's store
 * interface for files and URIs alike and falls back to the engine for "pkcs11:" URIs only.
 * Failures return false with the reason in *error.
 */
#include "fwpkg/signing_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <sys/stat.h>

#include <cctype>

#include "fwpkg/engine_key.h"
#include "fwpkg/key_file_hints.h"

namespace norv::fwpkg {

namespace {

using upgradeFile::CryptoError;
using upgradeFile::KeyHandle;
using upgradeFile::OwnKey;

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A URI scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
bool HasUriScheme(const std::string& text) {
  // "pkcs11:token=x" passes, while "./a:b" fails at its first character and "dir/a:b" at the
  // slash. The casts matter because isalpha and isalnum are undefined for negative char values,
  // which non-ASCII bytes can give.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsExistingPath(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// A private key from a file or from the store behind a URI; a passphrase or
// PIN is asked for on the terminal when the key needs one.
KeyHandle LoadFromStore(const std::string& source, std::string* error) {
  OSSL_STORE_CTX* store = OSSL_STORE_open(source.c_str(), UI_get_default_method(), nullptr, nullptr, nullptr);
  if (!store) {
    *error = CryptoError();
    return nullptr;
  }
  OSSL_STORE_expect(store, OSSL_STORE_INFO_PKEY);
  KeyHandle key;
  // A null info is not always the end, since the store may pass over an object it cannot use. The
  // loop therefore stops only at a key, at the end of the store or on an error.
  while (!key && !OSSL_STORE_eof(store)) {
    OSSL_STORE_INFO* info = OSSL_STORE_load(store);
    // get1 takes a reference of its own, so the key outlives the info freed on the next line.
    if (info && OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) key = OwnKey(OSSL_STORE_INFO_get1_PKEY(info));
    OSSL_STORE_INFO_free(info);
    if (!info && OSSL_STORE_error(store)) break;
  }
  OSSL_STORE_close(store);
  if (!key) *error = "no private key in it: " + CryptoError();
  return key;
}

// Copies the bytes out, because the buffer belongs to the BIO and goes away with it.
std::string MemoryText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

bool SigningKey::Generate(const std::string& algorithm, std::string* error) {
  EVP_PKEY* key = nullptr;
  if (algorithm == "ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (algorithm == "ecdsa-p256") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    *error = "unknown key type '" + algorithm + "' (ed25519 or ecdsa-p256)";
    return false;
  }
  if (!key) {
    *error = "cannot generate a key: " + CryptoError();
    return false;
  }
  return Take(OwnKey(key), algorithm, error);
}

bool SigningKey::Load(const std::string& source, std::string* error) {
  // Comes before any attempt to open the source: opening a FIFO would wait for a writer, and a
  // directory would be searched for keys.
  const std::string refusal = NotARegularKeyFile(source);
  if (!refusal.empty()) {
    *error = refusal;
    return false;
  }
  // An existing file wins over the URI reading, so a key file named "a:b" still loads as a file.
  const bool uri = HasUriScheme(source) && !IsExistingPath(source);
  std::string why;
  KeyHandle key = LoadFromStore(source, &why);
  if (!key && uri && source.compare(0, 7, "pkcs11:") == 0) key = LoadEngineKey(source, &why);
  if (!key) {
    // The hints speak of key files, so a URI gets the loader's own reason instead.
    const std::string hint = uri ? "" : PrivateKeyFileHint(source);
    *error = source + ": " + (hint.empty() ? "cannot load the private key: " + why : hint);
    return false;
  }
  return Take(key, source, error);
}

// key_ is replaced only after the public half could be derived, so a key of an unsupported type
// never becomes the signing key.
bool SigningKey::Take(KeyHandle key, const std::string& source, std::string* error) {
  std::string why;
  if (!upgradeFile::PublicKey::Of(key.get(), &public_, &why)) {
    *error = source + ": " + why;
    return false;
  }
  key_ = std::move(key);
  return true;
}

// Signs in one call, the only form OpenSSL offers for Ed25519. The first EVP_DigestSign has no
// buffer and only asks for the length.
bool SigningKey::Sign(const std::string& message, std::string* signature, std::string* error) const {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  const unsigned char* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t length = 0;
  bool ok = context &&
            EVP_DigestSignInit(context.get(), nullptr, upgradeFile::SignatureDigest(key_.get()), nullptr,
                               key_.get()) == 1 &&
            EVP_DigestSign(context.get(), nullptr, &length, data, message.size()) == 1;
  if (ok) {
    signature->assign(length, '\0');
    ok = EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(&(*signature)[0]), &length, data,
                        message.size()) == 1;
    // The length asked for is an upper bound: a DER-encoded P-256 signature may take up to 72
    // bytes and often comes out shorter, while an Ed25519 one has exactly 64.
    signature->resize(length);
  }
  if (!ok) *error = "cannot sign: " + CryptoError();
  return ok;
}

bool SigningKey::PrivatePem(std::string* pem, std::string* error) const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are passed, so the PEM text is in the clear and the caller has to
  // protect it.
  bool ok = bio && PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (ok) *pem = MemoryText(bio);
  else *error = "cannot encode the private key: " + CryptoError();
  BIO_free(bio);
  return ok;
}

bool SigningKey::PublicPem(std::string* pem, std::string* error) const {
  BIO* bio = BIO_new(BIO_s_mem());
  bool ok = bio && PEM_write_bio_PUBKEY(bio, key_.get()) == 1;
  if (ok) *pem = MemoryText(bio);
  else *error = "cannot encode the public key: " + CryptoError();
  BIO_free(bio);
  return ok;
}

}  // namespace norv::fwpkg
