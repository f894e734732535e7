/*
 * Works out what a board would do with a package, without a board. JudgeForBoard fills in a
 * BoardVerdict, and its methods turn the stored facts into a word, a cause or a sentence. The
 * signature is settled first, and the version is judged only from a manifest whose signature
 * holds. A refusal is still a successful judgement: false means that the package did not verify.
 */
#include "fwpkg/board_verdict.h"

#include "fwpkg/signature_lines.h"
#include "upgradeFile/upgrade_file.h"

namespace norv::fwpkg {

using upgradeFile::VersionVerdict;

const char* BoardVerdict::Name() const {
  if (!Installs()) return "refuse";
  return version == VersionVerdict::kDowngrade ? "downgrade" : "install";
}

std::string BoardVerdict::Reason() const {
  // The signature outranks the version, which was not judged when the signature fails.
  if (!signatureHolds) return "signature: " + signatureCause;
  if (version == VersionVerdict::kOlder) {
    return upgradeFile::OlderVersionCause(manifest.firmwareVersion, installedVersion);
  }
  return "";
}

std::string BoardVerdict::Text() const {
  const std::string runs = "runs version " + std::to_string(installedVersion);
  const std::string packageVersion = std::to_string(manifest.firmwareVersion);
  // The installed version is left out here because it played no part in the refusal.
  if (!signatureHolds) return "A board with a key refuses the package (" + Reason() + ").";
  if (!Installs()) return "A board with a key that " + runs + " refuses the package (" + Reason() + ").";
  const std::string board = "A board that " + runs + " and trusts the signer's key";
  if (version == VersionVerdict::kDowngrade) {
    return board + " installs older firmware version " + packageVersion +
           " over it: the signed manifest allows a downgrade.";
  }
  return board + " installs version " + packageVersion + ".";
}

bool JudgeForBoard(const std::string& path, uint64_t installedVersion, BoardVerdict* verdict, std::string* error) {
  upgradeFile::UpgradeFile package(path);
  if (!ParseWithDigests(&package)) {
    *error = path + ": does not verify: " + package.ErrorMessage();
    return false;
  }
  *verdict = BoardVerdict();
  verdict->installedVersion = installedVersion;
  std::string signer;
  verdict->signatureHolds =
      CheckUnderCarriedKey(package, &signer, &verdict->manifest, &verdict->signatureCause);
  // When skipped, version keeps its initial kOlder.
  if (verdict->signatureHolds) {
    verdict->version = upgradeFile::JudgeFirmwareVersion(verdict->manifest, {true, installedVersion});
  }
  return true;
}

}  // namespace norv::fwpkg
