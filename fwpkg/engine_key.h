// A "pkcs11:" key of a PKCS#11 token, reached through OpenSSL's pkcs11
// engine for the URIs that no provider takes; in a file of its own, since
// the engine interface is deprecated in OpenSSL 3.
#ifndef NORV_FWPKG_ENGINE_KEY_H
#define NORV_FWPKG_ENGINE_KEY_H

#include <string>

#include "upgradeFile/signature_key.h"

namespace norv::fwpkg {

upgradeFile::KeyHandle LoadEngineKey(const std::string& uri, std::string* error);

}  // namespace norv::fwpkg

#endif
