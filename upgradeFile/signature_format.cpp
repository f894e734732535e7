/*
 * Turns the signature entry of an upgrade package into bytes and back. The encoders append
 * big-endian fields to a string: EncodeManifest builds the manifest, and EncodeSignatureEntry
 * frames those bytes and a signature with a length in front of each. Parsing runs the other way
 * through a FieldReader, whose position the nested parsers share, so the order of their calls is
 * the order of the fields. No signature is verified in this code: a successful parse says only
 * that the layout is well formed.
 */
#include "upgradeFile/signature_format.h"

#include <cstring>

#include "upgradeFile/big_endian.h"
#include "upgradeFile/package_format.h"

namespace norv::upgradeFile {

namespace {

// Index, data length and SHA-256 digest, 40 bytes. The entry loops in ParseManifestEntries and
// EncodeManifest must add up to the same size.
constexpr size_t kManifestEntrySize = 4 + 4 + 32;

void PutNumber(uint32_t value, std::string* out) {
  unsigned char bytes[4];
  WriteBigEndian32(value, bytes);
  out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void PutNumber64(uint64_t value, std::string* out) {
  unsigned char bytes[8];
  WriteBigEndian64(value, bytes);
  out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void PutBytes(const void* data, size_t count, std::string* out) {
  out->append(static_cast<const char*>(data), count);
}

// Reads the fields of a byte string front to back; each read fails once
// the bytes run out.
class FieldReader {
 public:
  explicit FieldReader(const std::string& bytes) : bytes_(bytes) {}

  bool Number(uint32_t* value) {
    if (Left() < 4) return false;
    *value = ReadBigEndian32(Here());
    at_ += 4;
    return true;
  }
  bool Number64(uint64_t* value) {
    if (Left() < 8) return false;
    *value = ReadBigEndian64(Here());
    at_ += 8;
    return true;
  }
  bool Bytes(void* out, size_t count) {
    // Comparing with what is left, not adding `count` to the position, keeps a huge length from
    // overflowing. A failed read moves nothing.
    if (Left() < count) return false;
    std::memcpy(out, Here(), count);
    at_ += count;
    return true;
  }
  bool Text(size_t count, std::string* out) {
    if (Left() < count) return false;
    out->assign(bytes_, at_, count);
    at_ += count;
    return true;
  }
  // Cannot wrap below zero, because at_ advances only after a check against this value.
  size_t Left() const { return bytes_.size() - at_; }

 private:
  const unsigned char* Here() const { return reinterpret_cast<const unsigned char*>(bytes_.data()) + at_; }

  // Only a reference: the string must outlive the reader and stay unchanged while it is read.
  const std::string& bytes_;
  size_t at_ = 0;
};

// Returns false so that a parser can set the error and fail in one statement.
bool Refuse(const char* what, std::string* error) {
  *error = std::string("malformed signature entry: ") + what;
  return false;
}

bool ParseManifestEntries(FieldReader* reader, Manifest* manifest, std::string* error) {
  uint32_t count = 0;
  if (!reader->Number(&count)) return Refuse("manifest cut short", error);
  // Checked before the resize, so a false count allocates nothing: with 80 bytes left, 80 / 40 = 2
  // refuses any count above 2. Dividing also avoids the overflow that count * 40 could have.
  if (reader->Left() / kManifestEntrySize < count) return Refuse("manifest cut short", error);
  manifest->entries.resize(count);
  for (ManifestEntry& entry : manifest->entries) {
    // These results can be ignored, since the check above has ensured 40 bytes for each entry.
    reader->Number(&entry.index);
    reader->Number(&entry.dataLength);
    reader->Bytes(entry.digest.data(), entry.digest.size());
  }
  // The division above rounds down: 81 bytes left pass for a count of 2, and the odd byte is
  // caught here.
  if (reader->Left() != 0) return Refuse("bytes after the manifest's entries", error);
  return true;
}

// A flag this board does not know may forbid what it would allow: the
// manifest is refused.
bool ParseFirmwareVersion(FieldReader* reader, Manifest* manifest, std::string* error) {
  uint32_t flags = 0;
  if (!reader->Number64(&manifest->firmwareVersion) || !reader->Number(&flags)) {
    return Refuse("manifest cut short", error);
  }
  if ((flags & ~kAllowDowngrade) != 0) return Refuse("unknown manifest flags", error);
  manifest->allowDowngrade = (flags & kAllowDowngrade) != 0;
  return true;
}

bool ParseManifest(const std::string& bytes, Manifest* manifest, std::string* error) {
  FieldReader reader(bytes);
  char magic[kManifestMagicSize];
  if (!reader.Bytes(magic, sizeof magic) || std::memcmp(magic, kManifestMagic, sizeof magic) != 0) {
    return Refuse("no manifest", error);
  }
  if (!reader.Number(&manifest->version)) return Refuse("manifest cut short", error);
  if (manifest->version != kUnversionedFormat && manifest->version != kVersionedFormat) {
    *error = "unsupported signature format version " + std::to_string(manifest->version);
    return false;
  }
  // Format 1 has no such fields, so values left in a reused Manifest must not survive.
  manifest->firmwareVersion = 0;
  manifest->allowDowngrade = false;
  if (manifest->version == kVersionedFormat && !ParseFirmwareVersion(&reader, manifest, error)) return false;
  uint32_t keyLength = 0;
  if (!reader.Number(&keyLength)) return Refuse("manifest cut short", error);
  if (keyLength > kLargestPublicKey) return Refuse("signer key too long", error);
  if (!reader.Text(keyLength, &manifest->signerKey) ||
      !reader.Bytes(manifest->outerHeader, kSignedOuterBytes)) {
    return Refuse("manifest cut short", error);
  }
  return ParseManifestEntries(&reader, manifest, error);
}

}  // namespace

bool IsSignatureEntryText(const std::string& textField) {
  // The whole field is compared, padding included: 17 characters of text, then NUL bytes up to the
  // field's width. Other bytes behind the text make it a different entry.
  std::string expected(format::entry::kTextA.width, '\0');
  expected.replace(0, sizeof kSignatureEntryText - 1, kSignatureEntryText);
  return textField == expected;
}

bool IsSignatureEntryHeader(const unsigned char* header) {
  return IsSignatureEntryText(format::TextAt(header, format::entry::kTextA));
}

std::string SignatureEntryHeaderBytes(uint32_t dataLength) {
  using namespace format::entry;
  std::string header(format::kDigestedBytes, '\0');
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&header[0]);
  std::memcpy(bytes + kIdentity.offset, kIdentityBytes, kIdentity.width);
  format::PutNumberAt(bytes, kDataLength, dataLength);
  std::memcpy(bytes + kTextA.offset, kSignatureEntryText, sizeof kSignatureEntryText - 1);
  return header;
}

// Closes the gap left by the total: bytes 0 to 87 stay in place and bytes 92 to 111 move to 88,
// which gives 88 + 20 = 108 bytes.
void SignedOuterBytes(const unsigned char* outerHeader, unsigned char out[kSignedOuterBytes]) {
  constexpr format::Field kTotal = format::outer::kTotalDataLength;
  std::memcpy(out, outerHeader, kTotal.offset);
  std::memcpy(out + kTotal.offset, outerHeader + kTotal.End(), format::kDigestedBytes - kTotal.End());
}

std::string EncodeManifest(const Manifest& manifest) {
  std::string out;
  PutBytes(kManifestMagic, kManifestMagicSize, &out);
  PutNumber(manifest.version, &out);
  if (manifest.version == kVersionedFormat) {
    PutNumber64(manifest.firmwareVersion, &out);
    PutNumber(manifest.allowDowngrade ? kAllowDowngrade : 0, &out);
  }
  PutNumber(static_cast<uint32_t>(manifest.signerKey.size()), &out);
  out += manifest.signerKey;
  PutBytes(manifest.outerHeader, kSignedOuterBytes, &out);
  PutNumber(static_cast<uint32_t>(manifest.entries.size()), &out);
  for (const ManifestEntry& entry : manifest.entries) {
    PutNumber(entry.index, &out);
    PutNumber(entry.dataLength, &out);
    PutBytes(entry.digest.data(), entry.digest.size(), &out);
  }
  return out;
}

// Takes the manifest already encoded, so the bytes that were signed go in unchanged. A 200-byte
// manifest and a 64-byte signature give 4 + 200 + 4 + 64 = 272 bytes.
std::string EncodeSignatureEntry(const std::string& manifestBytes, const std::string& signature) {
  std::string out;
  PutNumber(static_cast<uint32_t>(manifestBytes.size()), &out);
  out += manifestBytes;
  PutNumber(static_cast<uint32_t>(signature.size()), &out);
  out += signature;
  return out;
}

// On failure `entry` may be partly filled, so its contents count only when this returns true.
bool ParseSignatureEntry(const std::string& data, SignatureEntry* entry, std::string* error) {
  if (data.size() > kLargestSignatureEntry) return Refuse("too large", error);
  FieldReader reader(data);
  uint32_t manifestLength = 0;
  if (!reader.Number(&manifestLength) || !reader.Text(manifestLength, &entry->manifestBytes)) {
    return Refuse("manifest cut short", error);
  }
  uint32_t signatureLength = 0;
  if (!reader.Number(&signatureLength) || signatureLength > kLargestSignature ||
      !reader.Text(signatureLength, &entry->signature)) {
    return Refuse("signature cut short or too long", error);
  }
  if (reader.Left() != 0) return Refuse("bytes after the signature", error);
  // Parses the stored copy, so the fields come from the very bytes a caller checks the signature
  // over.
  return ParseManifest(entry->manifestBytes, &entry->manifest, error);
}

}  // namespace norv::upgradeFile
