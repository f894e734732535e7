/*
 * Reads and writes header fields by offset and width, and computes the MD5 that closes a header.
 * No function here checks the buffer, so callers must pass a whole header. Set all fields before
 * calling Seal, because a later change to the digested bytes makes the stored digest wrong.
 */
#include "upgradeFile/package_format.h"

#include <algorithm>
#include <cstring>

#include "upgradeFile/big_endian.h"

namespace norv::upgradeFile::format {

namespace {
// md5_append takes an int count.
constexpr size_t kDigestPiece = 1 << 20;
}  // namespace

bool HasOuterIdentity(const unsigned char* header) {
  return std::memcmp(header + outer::kIdentity.offset, outer::kIdentityBytes, outer::kIdentity.width) == 0;
}

bool HasEntryIdentity(const unsigned char* header) {
  return std::memcmp(header + entry::kIdentity.offset, entry::kIdentityBytes, entry::kIdentity.width) == 0;
}

uint32_t NumberAt(const unsigned char* header, Field field) {
  const unsigned char* at = header + field.offset;
  // Any width other than 2 is handled as 4 bytes.
  return field.width == 2 ? ReadBigEndian16(at) : ReadBigEndian32(at);
}

void PutNumberAt(unsigned char* header, Field field, uint32_t value) {
  unsigned char* at = header + field.offset;
  if (field.width == 2) {
    // Only the low 16 bits are kept: 0x12345 is stored as 0x2345.
    WriteBigEndian16(static_cast<uint16_t>(value), at);
  } else {
    WriteBigEndian32(value, at);
  }
}

std::string TextAt(const unsigned char* header, Field field) {
  return std::string(reinterpret_cast<const char*>(header) + field.offset, field.width);
}

void StartDigest(md5_digest_state* state, const unsigned char* header) {
  md5_init(state);
  md5_append(state, header, static_cast<int>(kDigestedBytes));
}

void DigestOf(const unsigned char* header, const unsigned char* data, size_t size,
              unsigned char digest[kDigest.width]) {
  md5_digest_state state;
  StartDigest(&state, header);
  // With size 0 the loop does not run, so data may be null. 2.5 MiB are fed as pieces of 1, 1 and
  // 0.5 MiB.
  for (size_t at = 0; at < size; at += kDigestPiece) {
    md5_append(&state, data + at, static_cast<int>(std::min(kDigestPiece, size - at)));
  }
  md5_finish(&state, digest);
}

void Seal(unsigned char* header, const unsigned char* data, size_t size) {
  // The digest can be written into the header it covers because its field starts at byte 112, just
  // past the digested bytes.
  DigestOf(header, data, size, header + kDigest.offset);
}

}  // namespace norv::upgradeFile::format
