// The keys and signed packages of the end-to-end tests of fwinstall, made
// with fwpkg keygen and fwpkg sign once per test process.
#ifndef E2E_FWINSTALL_SIGNED_PACKAGES_H
#define E2E_FWINSTALL_SIGNED_PACKAGES_H

#include <string>
#include <vector>

namespace norv::e2e::fwinstall_test {

// fwpkg keygen's NAME.key and NAME.pub for the key NAME: "release" and
// "other" (Ed25519) or "token" (ECDSA P-256).
std::string KeyFile(const std::string& name, const char* extension);
std::string PublicKeyText(const std::string& name);
std::string Fingerprint(const std::string& name);

// `package` signed by fwpkg sign with the key NAME and the further
// `options` (--version N, --allow-downgrade).
std::string Signed(const std::string& package, const std::string& keyName,
                   const std::vector<std::string>& options = {});

}  // namespace norv::e2e::fwinstall_test

#endif
