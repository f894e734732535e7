#include "fwpkg/signature_lines.h"

#include <cstdio>

#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/package_signer.h"
#include "upgradeFile/package_signature.h"

namespace norv::fwpkg {

namespace {

using upgradeFile::PublicKey;
using upgradeFile::SignatureEntry;
using upgradeFile::TrustedKeys;

bool HasSignatureEntry(const upgradeFile::UpgradeFile& package) {
  for (const upgradeFile::InnerFile& entry : package.InnerFiles()) {
    if (upgradeFile::IsSignatureEntryText(entry.Information().TextA())) return true;
  }
  return false;
}

}  // namespace

bool ParseWithDigests(upgradeFile::UpgradeFile* package) {
  package->KeepEntryDigests();
  QuietStandardOutput quiet(false);
  return package->ParseFile();
}

bool CheckUnderCarriedKey(const upgradeFile::UpgradeFile& package, std::string* line,
                          upgradeFile::Manifest* manifest, std::string* cause) {
  SignatureEntry entry;
  if (!upgradeFile::FindSignatureEntry(package, &entry, cause)) return false;
  PublicKey signer;
  std::string why;
  if (!PublicKey::FromDer(entry.manifest.signerKey, &signer, &why)) {
    *cause = "signer key: " + why;
    return false;
  }
  *line = "signed by " + signer.Fingerprint() + " (" + signer.Algorithm() + ")";
  TrustedKeys keys;
  keys.Add(signer);
  std::string fingerprint;
  return upgradeFile::VerifyPackageSignature(package, keys, &fingerprint, manifest, cause);
}

int VerifySignature(const upgradeFile::UpgradeFile& package, const std::vector<std::string>& keyFiles) {
  TrustedKeys keys;
  for (const std::string& file : keyFiles) keys.LoadFile(file);
  for (const upgradeFile::KeyFileFailure& failure : keys.Failures()) {
    std::fprintf(stderr, "fwpkg: %s: not trusted: %s\n", failure.path.c_str(), failure.reason.c_str());
  }
  std::string signer, cause;
  upgradeFile::Manifest manifest;
  if (!upgradeFile::VerifyPackageSignature(package, keys, &signer, &manifest, &cause)) {
    return Fail(package.Path() + ": signature does not verify: " + cause);
  }
  std::printf("%s: signed by trusted key %s, %s\n", package.Path().c_str(), signer.c_str(),
              FirmwareTermsText(TermsOf(manifest)).c_str());
  return kExitOk;
}

std::string PrintSignatureLine(const std::string& path) {
  upgradeFile::UpgradeFile package(path);
  if (!ParseWithDigests(&package)) {
    std::printf("Signature: not checked (the package does not verify)\n");
    return "";
  }
  if (!HasSignatureEntry(package)) {
    std::printf("Signature: none\n");
    return "";
  }
  std::string signer = "signature entry", cause;
  upgradeFile::Manifest manifest;
  if (!CheckUnderCarriedKey(package, &signer, &manifest, &cause)) {
    std::printf("Signature: %s, does not hold: %s\n", signer.c_str(), cause.c_str());
    return "signature: " + cause;
  }
  std::printf("Signature: %s, holds under that key; the manifest matches every entry; %s\n", signer.c_str(),
              FirmwareTermsText(TermsOf(manifest)).c_str());
  return "";
}

}  // namespace norv::fwpkg
