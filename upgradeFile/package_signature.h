// Whether a parsed package is signed for the board: its last entry is its
// only signature entry, the signature holds under a trusted key, and the
// manifest describes every other entry and the outer header as they are.
#ifndef NORV_UPGRADEFILE_PACKAGE_SIGNATURE_H
#define NORV_UPGRADEFILE_PACKAGE_SIGNATURE_H

#include <string>

#include "upgradeFile/signature_format.h"
#include "upgradeFile/trusted_keys.h"
#include "upgradeFile/upgrade_file.h"

namespace norv::upgradeFile {

// The signature entry of a package that ParseFile accepted with its
// digests kept: the only one, the last entry, with a plain header and
// well-formed data. Else false with *cause ("no signature entry", ...).
bool FindSignatureEntry(const UpgradeFile& package, SignatureEntry* entry, std::string* cause);

// Whether the manifest describes the package's entries before the
// signature entry and its outer header exactly.
bool ManifestMatches(const UpgradeFile& package, const Manifest& manifest, std::string* cause);

// All of it under `keys`; *signer receives the fingerprint of the key the
// package is signed with once that is known.
bool VerifyPackageSignature(const UpgradeFile& package, const TrustedKeys& keys, std::string* signer,
                            std::string* cause);
// The same; once it holds, *manifest is the signed manifest (its firmware
// version, whether it allows a downgrade).
bool VerifyPackageSignature(const UpgradeFile& package, const TrustedKeys& keys, std::string* signer,
                            Manifest* manifest, std::string* cause);

// The line the board logs (at priority 3) for a package that fails the
// check with `cause`, and installs nothing.
std::string SignatureRefusal(const std::string& cause);

}  // namespace norv::upgradeFile

#endif
