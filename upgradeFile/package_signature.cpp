/*
 * Checks a parsed package against the signature in its last entry and the keys it is given. The
 * signature entry is found and parsed first, then its signer key is looked up, the signature is
 * verified over the manifest bytes, and after that the manifest is compared with the package.
 * These steps work on the digests, outer header and signature data kept by the parse, so a package
 * read without its digests is refused. The first step to fail puts its reason in *cause and ends
 * the check.
 */
#include "upgradeFile/package_signature.h"

#include <cstring>

#include "upgradeFile/big_endian.h"

namespace norv::upgradeFile {

namespace {

bool Fail(const std::string& text, std::string* cause) {
  *cause = text;
  return false;
}

// Leaves *last alone when there is none. With several it ends as the index of the last one, so it
// identifies the entry only when the count is 1.
size_t CountSignatureEntries(const UpgradeFile& package, size_t* last) {
  size_t count = 0;
  for (size_t i = 0; i < package.InnerFiles().size(); ++i) {
    if (!IsSignatureEntryText(package.InnerFiles()[i].Information().TextA())) continue;
    ++count;
    *last = i;
  }
  return count;
}

// The whole entry as the pass digested it against the header fwpkg
// writes: every header byte outside its identity, length and text is 0.
bool PlainSignatureEntry(const UpgradeFile& package, size_t index) {
  const PackageDigests& digests = package.Digests();
  // The header is rebuilt from the data length alone, so a stray byte in the real one, say in a
  // value field, gives a different digest.
  const std::string header = SignatureEntryHeaderBytes(package.InnerFiles()[index].FileSize());
  EntryDigest digest(true);
  digest.Append(reinterpret_cast<const unsigned char*>(header.data()), header.size());
  digest.Append(reinterpret_cast<const unsigned char*>(digests.SignatureData().data()),
                digests.SignatureData().size());
  return digests.Holds(index, digest.Finish());
}

std::string EntryMismatch(size_t index) { return "manifest mismatch: entry " + std::to_string(index); }

}  // namespace

bool FindSignatureEntry(const UpgradeFile& package, SignatureEntry* entry, std::string* cause) {
  if (!package.Digests().Enabled()) return Fail("the package was read without its digests", cause);
  size_t index = 0;
  const size_t count = CountSignatureEntries(package, &index);
  if (count == 0) return Fail("no signature entry", cause);
  if (count > 1) return Fail("more than one signature entry", cause);
  if (index + 1 != package.InnerFiles().size()) return Fail("signature entry is not the last entry", cause);
  // Comes before the header check, which digests the kept signature data.
  if (package.Digests().SignatureTooLarge()) return Fail("malformed signature entry: too large", cause);
  if (!PlainSignatureEntry(package, index)) return Fail("malformed signature entry: header fields set", cause);
  return ParseSignatureEntry(package.Digests().SignatureData(), entry, cause);
}

bool ManifestMatches(const UpgradeFile& package, const Manifest& manifest, std::string* cause) {
  // Without this the subtraction below would wrap to a huge count.
  if (package.InnerFiles().empty()) return Fail("no signature entry", cause);
  const size_t count = package.InnerFiles().size() - 1;  // before the signature entry
  if (manifest.entries.size() != count) {
    return Fail("manifest mismatch: " + std::to_string(manifest.entries.size()) + " entries signed, " +
                    std::to_string(count) + " in the package",
                cause);
  }
  unsigned char outer[kSignedOuterBytes];
  SignedOuterBytes(reinterpret_cast<const unsigned char*>(package.Digests().OuterHeader().data()), outer);
  if (std::memcmp(outer, manifest.outerHeader, sizeof outer) != 0) {
    return Fail("manifest mismatch: outer header", cause);
  }
  for (size_t i = 0; i < count; ++i) {
    const ManifestEntry& signedEntry = manifest.entries[i];
    // The index is compared too, so a manifest that lists the right entries in another order
    // fails.
    if (signedEntry.index != i || signedEntry.dataLength != package.InnerFiles()[i].FileSize() ||
        !package.Digests().Holds(i, signedEntry.digest)) {
      return Fail(EntryMismatch(i), cause);
    }
  }
  return true;
}

bool VerifyPackageSignature(const UpgradeFile& package, const TrustedKeys& keys, std::string* signer,
                            std::string* cause) {
  Manifest manifest;
  return VerifyPackageSignature(package, keys, signer, &manifest, cause);
}

bool VerifyPackageSignature(const UpgradeFile& package, const TrustedKeys& keys, std::string* signer,
                            Manifest* manifest, std::string* cause) {
  if (keys.Keys().empty()) return Fail("no trusted key could be read", cause);
  SignatureEntry entry;
  if (!FindSignatureEntry(package, &entry, cause)) return false;
  *signer = KeyFingerprint(entry.manifest.signerKey);
  // *signer is already set here, so the caller has the fingerprint even if this lookup or a later
  // step fails.
  const PublicKey* key = keys.Find(entry.manifest.signerKey);
  if (!key) return Fail("unknown key " + *signer, cause);
  if (!key->Verify(entry.manifestBytes, entry.signature)) return Fail("bad signature", cause);
  // Compared after the signature holds, so a mismatch reported here is about a manifest the key
  // did sign.
  if (!ManifestMatches(package, entry.manifest, cause)) return false;
  *manifest = entry.manifest;
  return true;
}

std::string SignatureRefusal(const std::string& cause) {
  return "Unable to verify package signature: " + cause + "\n";
}

}  // namespace norv::upgradeFile
