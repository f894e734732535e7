// What a board with a key that runs a given firmware version decides about
// a package, for fwpkg plan: the signature under the key the package
// names, then the signed version against the one the board runs.
#ifndef NORV_FWPKG_BOARD_VERDICT_H
#define NORV_FWPKG_BOARD_VERDICT_H

#include <cstdint>
#include <string>

#include "upgradeFile/firmware_version.h"
#include "upgradeFile/signature_format.h"

namespace norv::fwpkg {

struct BoardVerdict {
  uint64_t installedVersion = 0;
  bool signatureHolds = false;
  std::string signatureCause;   // when it does not hold
  upgradeFile::Manifest manifest;  // when it holds
  upgradeFile::VersionVerdict version = upgradeFile::VersionVerdict::kOlder;

  bool Installs() const { return signatureHolds && version != upgradeFile::VersionVerdict::kOlder; }
  // "install", "downgrade" or "refuse".
  const char* Name() const;
  // Why the board refuses the package ("" when it installs it).
  std::string Reason() const;
  // One sentence: what the board does with the package and why.
  std::string Text() const;
};

// For the package at `path`, which must verify as the installer reads it.
bool JudgeForBoard(const std::string& path, uint64_t installedVersion, BoardVerdict* verdict, std::string* error);

}  // namespace norv::fwpkg

#endif
