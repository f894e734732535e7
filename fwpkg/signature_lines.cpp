/*
 * Checks the signature entry of a package and puts the outcome into words. VerifySignature trusts
 * the key files it is given, while CheckUnderCarriedKey trusts the key inside the package itself,
 * which shows that package and signature fit together but not that the signer is one the boards
 * accept. Both end in upgradeFile::VerifyPackageSignature and work on a package that
 * ParseWithDigests has read. PrintSignatureLine does the parse and the second check in one call
 * for a path.
 */
#include "fwpkg/signature_lines.h"

#include <algorithm>
#include <cstdio>

#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/key_file_hints.h"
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

// A log line as quoted in a message: without its line end.
std::string LoggedText(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

bool Holds(const TrustedKeys& keys, const std::string& fingerprint) {
  return std::any_of(keys.Keys().begin(), keys.Keys().end(),
                     [&fingerprint](const PublicKey& key) { return key.Fingerprint() == fingerprint; });
}

}  // namespace

// The digests have to be requested before ParseFile, since they are kept while the entries are
// read. The quiet object lasts until the return, so it covers the whole parse.
bool ParseWithDigests(upgradeFile::UpgradeFile* package) {
  package->KeepEntryDigests();
  QuietStandardOutput quiet(false);
  return package->ParseFile();
}

// *line is filled before the signature is checked, so it names the signer even when the check then
// fails. It stays as the caller set it when the entry is not found or its key cannot be decoded.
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
  // Matched to keys.Keys() by index, so a file is noted only when it loaded: with a bad first file
  // and a good second one, tried[0] is the second.
  std::vector<std::string> tried;  // the files of keys.Keys(), in order
  for (const std::string& file : keyFiles) {
    if (keys.LoadFile(file)) tried.push_back(file);
  }
  // An unusable file does not decide the result by itself; the check goes on with the keys that
  // did load.
  for (const upgradeFile::KeyFileFailure& failure : keys.Failures()) {
    const std::string hint = PublicKeyFileHint(failure.path);
    std::fprintf(stderr, "fwpkg: %s: %s\n", failure.path.c_str(),
                 (hint.empty() ? "not trusted: " + failure.reason : hint).c_str());
  }
  std::string signer, cause;
  upgradeFile::Manifest manifest;
  if (!upgradeFile::VerifyPackageSignature(package, keys, &signer, &manifest, &cause)) {
    Fail(package.Path() + ": signature does not verify: " + cause + " (fwinstall logs \"" +
         LoggedText(upgradeFile::SignatureRefusal(cause)) + "\")");
    // The advice is for a package signed by a key that was not given. When the signer is among the
    // keys, the fault lies elsewhere, for example in a manifest mismatch, and another key would
    // not help.
    if (!signer.empty() && !Holds(keys, signer)) {
      for (size_t i = 0; i < tried.size(); ++i) {
        const PublicKey& key = keys.Keys()[i];
        std::fprintf(stderr, "fwpkg: key tried: %s, %s (%s)\n", tried[i].c_str(), key.Fingerprint().c_str(),
                     key.Algorithm());
      }
      std::fprintf(stderr,
                   "fwpkg: %s is signed by %s: check it with that key's .pub, or sign it with the private "
                   "key of a key the boards hold (fwpkg sign --key NAME.key %s)\n",
                   package.Path().c_str(), signer.c_str(), package.Path().c_str());
    }
    return kExitFailure;
  }
  std::printf("%s: signed by trusted key %s, %s\n", package.Path().c_str(), signer.c_str(),
              FirmwareTermsText(TermsOf(manifest)).c_str());
  return kExitOk;
}

// A package that does not parse also returns "", because the result speaks of signature faults
// only; the printed line tells the two cases apart.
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
  // Stands in for the signer when the check fails before the key is known, giving "Signature:
  // signature entry, does not hold: ...".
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
