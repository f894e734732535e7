// Signs an upgrade package: writes it again with a signature entry behind
// its other entries (an earlier signature entry is replaced), and a total
// data length and outer digest that count it.
#ifndef NORV_FWPKG_PACKAGE_SIGNER_H
#define NORV_FWPKG_PACKAGE_SIGNER_H

#include <cstdint>
#include <string>

#include "fwpkg/signing_key.h"
#include "upgradeFile/signature_format.h"

namespace norv::fwpkg {

// What the signed manifest says of the firmware: nothing (format 1, which
// boards take as version 0), or its version and whether it may replace a
// higher one.
struct FirmwareTerms {
  bool versioned = false;
  uint64_t version = 0;
  bool allowDowngrade = false;
};

struct SignReport {
  size_t signedEntries = 0;  // the entries before the signature entry
  bool replaced = false;     // the package had a signature entry
  uint64_t packageSize = 0;
  std::string fingerprint;
};

// Reads `inputPath`, which must verify as the board reads it, and writes
// the signed package to `outputPath` (which may be the same file) through
// a temporary that is checked as the board would check it, then renamed
// into place.
bool SignPackageFile(const std::string& inputPath, const std::string& outputPath, const SigningKey& key,
                     const FirmwareTerms& terms, SignReport* report, std::string* error);

FirmwareTerms TermsOf(const upgradeFile::Manifest& manifest);

// "firmware version N", with ", downgrade allowed" when it is, or "no
// firmware version (version 0)".
std::string FirmwareTermsText(const FirmwareTerms& terms);

}  // namespace norv::fwpkg

#endif
