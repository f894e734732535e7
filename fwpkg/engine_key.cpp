// The pkcs11 engine (Debian: libengine-pkcs11-openssl) reaches keys on
// PKCS#11 tokens. Engines are deprecated in OpenSSL 3, whose providers
// take over, but no PKCS#11 provider is packaged for this platform yet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/ui.h>

#include "fwpkg/engine_key.h"

namespace norv::fwpkg {

upgradeFile::KeyHandle LoadEngineKey(const std::string& uri, std::string* error) {
  ENGINE* engine = ENGINE_by_id("pkcs11");
  if (!engine) {
    *error = "no OpenSSL store takes the URI, and the pkcs11 engine is not installed: " +
             upgradeFile::CryptoError();
    return nullptr;
  }
  upgradeFile::KeyHandle key;
  if (ENGINE_init(engine) == 1) {
    // The key holds its own reference to the engine.
    key = upgradeFile::OwnKey(ENGINE_load_private_key(engine, uri.c_str(), UI_OpenSSL(), nullptr));
    ENGINE_finish(engine);
  }
  ENGINE_free(engine);
  if (!key) *error = "the pkcs11 engine cannot load it: " + upgradeFile::CryptoError();
  return key;
}

}  // namespace norv::fwpkg
