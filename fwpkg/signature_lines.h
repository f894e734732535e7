// What fwpkg verify --key and fwpkg info say about a package's signature.
#ifndef NORV_FWPKG_SIGNATURE_LINES_H
#define NORV_FWPKG_SIGNATURE_LINES_H

#include <string>
#include <vector>

#include "upgradeFile/signature_format.h"
#include "upgradeFile/upgrade_file.h"

namespace norv::fwpkg {

// The board's check under the public keys in `keyFiles`, for a package
// parsed with its digests kept: one line on standard output when the
// signature holds, else the cause on standard error. Key files that cannot
// be used are named on standard error and not trusted, as on the board.
// Returns the exit status.
int VerifySignature(const upgradeFile::UpgradeFile& package, const std::vector<std::string>& keyFiles);

// Parses `package` as a board with a key reads it (its digests kept),
// without the reader's progress lines.
bool ParseWithDigests(upgradeFile::UpgradeFile* package);

// Whether the signature of a package parsed with its digests kept holds
// under the key its entry names, and the manifest matches: then *manifest
// is the signed one. *line tells the signer once that is known.
bool CheckUnderCarriedKey(const upgradeFile::UpgradeFile& package, std::string* line,
                          upgradeFile::Manifest* manifest, std::string* cause);

// The line "Signature: ..." of the package at `path`: none, or the key it
// is signed with, whether the signature holds under that key and whether
// the manifest matches. Returns the fault of a signed package ("" for an
// unsigned or soundly signed one).
std::string PrintSignatureLine(const std::string& path);

}  // namespace norv::fwpkg

#endif
