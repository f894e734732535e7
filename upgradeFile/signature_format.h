// The signature entry of a signed upgrade package: one more entry after the
// installable ones whose entry-header text is kSignatureEntryText and whose
// data holds a manifest of the package and a detached signature over it.
//
// All numbers are unsigned big-endian, as in the rest of the package, and
// 32 bits wide unless said otherwise.
//
// Entry data:
//   0      4   manifest length M
//   4      M   manifest (the signed bytes)
//   4+M    4   signature length S
//   8+M    S   signature over the manifest; nothing follows it
//
// Manifest, format version 1 or 2:
//   0        8    kManifestMagic
//   8        4    format version
// in format 2 only (format 1 means firmware version 0, no flag set):
//   12       8    firmware version, a 64-bit number
//   20       4    flags: kAllowDowngrade or 0; no other bit is set
// then, from P = 12 (format 1) or P = 24 (format 2):
//   P        4    length K of the signer's public key
//   P+4      K    the signer's public key, DER SubjectPublicKeyInfo
//   P+4+K    88   outer header bytes 0 to 87
//   P+92+K   20   outer header bytes 92 to 111
//   P+112+K  4    number N of the entries before the signature entry
//   P+116+K  40N  for each of them in order: its index, its data length and
//                 the SHA-256 of its header bytes 0 to 111 followed by its
//                 data
//
// The outer header's total data length (bytes 88 to 91) and its digest
// change when the signature entry is appended and are not in the manifest;
// that the signature entry is the last entry, right behind the N entries,
// pins the total. The signature entry's own header carries only its
// identity, its data length, its text and its digest (every other byte 0).
#ifndef NORV_UPGRADEFILE_SIGNATURE_FORMAT_H
#define NORV_UPGRADEFILE_SIGNATURE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "upgradeFile/entry_digest.h"
#include "upgradeFile/package_format.h"

namespace norv::upgradeFile {

// The entry-header text (format::entry::kTextA) that makes an entry the
// signature entry: this text, the rest of the field NUL bytes.
constexpr char kSignatureEntryText[] = "upgrade-signature";
constexpr char kManifestMagic[] = "UPGSIGMF";
constexpr size_t kManifestMagicSize = 8;
// Format 1 carries no firmware version; fwpkg still writes it for packages
// signed without one, which boards of either format install.
constexpr uint32_t kUnversionedFormat = 1;
constexpr uint32_t kVersionedFormat = 2;
// The manifest flag that lets the package install over a higher firmware
// version.
constexpr uint32_t kAllowDowngrade = 1;

// Bounds that keep a hostile entry from costing memory: the whole entry
// data, a public key and a signature.
constexpr uint32_t kLargestSignatureEntry = 1u << 20;
constexpr uint32_t kLargestPublicKey = 1024;
constexpr uint32_t kLargestSignature = 1024;

// The outer header bytes the manifest holds: all but the total data length
// (88 to 91) and the header's digest (112 to 127).
constexpr size_t kSignedOuterBytes = format::kDigestedBytes - format::outer::kTotalDataLength.width;

struct ManifestEntry {
  uint32_t index = 0;
  uint32_t dataLength = 0;
  Sha256 digest{};
};

struct Manifest {
  uint32_t version = kUnversionedFormat;
  // Format 2 only; 0 and false in format 1.
  uint64_t firmwareVersion = 0;
  bool allowDowngrade = false;
  std::string signerKey;  // DER SubjectPublicKeyInfo
  unsigned char outerHeader[kSignedOuterBytes] = {};
  std::vector<ManifestEntry> entries;
};

struct SignatureEntry {
  std::string manifestBytes;  // exactly as signed
  Manifest manifest;
  std::string signature;
};

// True when the 32-byte text field of an entry header names a signature
// entry.
bool IsSignatureEntryText(const std::string& textField);
bool IsSignatureEntryHeader(const unsigned char* header);

// The bytes 0 to 111 of the header of a signature entry of `dataLength`
// bytes; the entry's digest is the caller's to add.
std::string SignatureEntryHeaderBytes(uint32_t dataLength);

// The outer header bytes that a manifest holds, from a 128-byte header.
void SignedOuterBytes(const unsigned char* outerHeader, unsigned char out[kSignedOuterBytes]);

// In the manifest's format; format 1 leaves the firmware version and the
// flag out.
std::string EncodeManifest(const Manifest& manifest);
std::string EncodeSignatureEntry(const std::string& manifestBytes, const std::string& signature);

// Parses entry data; on failure *error says what is wrong with it.
bool ParseSignatureEntry(const std::string& data, SignatureEntry* entry, std::string* error);

}  // namespace norv::upgradeFile

#endif
