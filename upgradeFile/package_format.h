// The layout of an upgrade package, for everything that reads or writes one:
// the reader, the signature entry, fwpkg's writer and inspector, the tests.
//
// A package is a 128-byte outer header followed by its entries, back to
// back; each entry is a 128-byte entry header followed by its data. All
// numbers are unsigned and big-endian. Both headers end in the MD5 digest of
// their bytes 0 to 111: the outer header's of those bytes alone, an entry
// header's of those bytes followed by the entry's data. The entries end
// where their data lengths add up to the outer header's total data length.
#ifndef NORV_UPGRADEFILE_PACKAGE_FORMAT_H
#define NORV_UPGRADEFILE_PACKAGE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "upgradeFile/md5.h"

namespace norv::upgradeFile::format {

// A field of a header: `width` bytes from byte `offset`.
struct Field {
  uint32_t offset;
  uint32_t width;
  constexpr uint32_t End() const { return offset + width; }
};

constexpr uint32_t kHeaderSize = 128;     // the outer header, and each entry header
constexpr uint32_t kDigestedBytes = 112;  // the bytes of a header that its digest covers
constexpr Field kDigest{112, 16};         // the last field of both headers
// Positions in a package are 32-bit numbers.
constexpr uint64_t kLargestPackage = UINT32_MAX;

namespace outer {
constexpr unsigned char kIdentityBytes[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
constexpr Field kIdentity{0, sizeof kIdentityBytes};
constexpr Field kShortValue{6, 2};
constexpr Field kTextA{8, 32};
constexpr Field kTextB{40, 16};
constexpr Field kTextC{56, 8};
constexpr Field kValueA{64, 4};
constexpr Field kTextD{68, 8};
constexpr Field kTextE{76, 8};
constexpr Field kValueB{84, 4};
// The sum of the data lengths of all entries.
constexpr Field kTotalDataLength{88, 4};
// Bytes 92 to 111 are not read; the digest covers them.
}  // namespace outer

namespace entry {
constexpr unsigned char kIdentityBytes[] = {0xF1, 0xE2, 0xD3, 0xC4};
constexpr Field kIdentity{0, sizeof kIdentityBytes};
constexpr Field kValueA{4, 4};
constexpr Field kValueB{8, 4};
// The number of data bytes that follow the header.
constexpr Field kDataLength{12, 4};
constexpr Field kTextA{16, 32};
// Bytes 48 to 111 are not read; the digest covers them.
}  // namespace entry

bool HasOuterIdentity(const unsigned char* header);
bool HasEntryIdentity(const unsigned char* header);

// A number field of 2 or 4 bytes.
uint32_t NumberAt(const unsigned char* header, Field field);
void PutNumberAt(unsigned char* header, Field field, uint32_t value);
// A text field as it is, NUL bytes and all.
std::string TextAt(const unsigned char* header, Field field);

// Starts the MD5 of a header with its digested bytes; the data of an entry
// follows with md5_append.
void StartDigest(md5_digest_state* state, const unsigned char* header);
// The digest of a header and `size` bytes of data (none for the outer
// header), and the same written into the header's digest field.
void DigestOf(const unsigned char* header, const unsigned char* data, size_t size,
              unsigned char digest[kDigest.width]);
void Seal(unsigned char* header, const unsigned char* data = nullptr, size_t size = 0);

}  // namespace norv::upgradeFile::format

#endif
