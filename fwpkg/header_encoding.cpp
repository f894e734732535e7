/*
 * Lays out the outer header and the entry header as blocks of kHeaderSize bytes. Both encoders
 * clear the block first, then write the identity, the numbers and the texts at the offsets given
 * by the package format, so whatever is not written stays zero. The outer header is sealed here,
 * whereas the entry header leaves its digest to the caller. On false, *error names the text that
 * is too long and the block is only partly filled.
 */
#include "fwpkg/header_encoding.h"

#include <cstring>

#include "upgradeFile/package_format.h"

namespace norv::fwpkg {

namespace format = upgradeFile::format;

namespace {

bool PutText(const std::string& text, const char* name, format::Field field, unsigned char* header,
             std::string* error) {
  // A text may fill its field exactly and then has no NUL behind it. A text C of 9 bytes gives
  // "text C is 9 bytes long; its field holds 8".
  if (text.size() > field.width) {
    *error = std::string(name) + " is " + std::to_string(text.size()) +
             " bytes long; its field holds " + std::to_string(field.width);
    return false;
  }
  std::memcpy(header + field.offset, text.data(), text.size());
  return true;
}

}  // namespace

bool EncodeOuterHeader(const PackageHeaderFields& fields,
                       uint32_t sumOfDataLengths, unsigned char out[kHeaderSize],
                       std::string* error) {
  using namespace format::outer;
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out + kIdentity.offset, kIdentityBytes, kIdentity.width);
  format::PutNumberAt(out, kShortValue, fields.shortValue);
  if (!PutText(fields.textA, "text A", kTextA, out, error) ||
      !PutText(fields.textB, "text B", kTextB, out, error) ||
      !PutText(fields.textC, "text C", kTextC, out, error) ||
      !PutText(fields.textD, "text D", kTextD, out, error) ||
      !PutText(fields.textE, "text E", kTextE, out, error)) {
    return false;
  }
  format::PutNumberAt(out, kValueA, fields.valueA);
  format::PutNumberAt(out, kValueB, fields.valueB);
  format::PutNumberAt(out, kTotalDataLength, fields.totalDataLength.value_or(sumOfDataLengths));
  // Must stay the last write, since the digest would not match a field changed after it.
  format::Seal(out);
  return true;
}

bool EncodeEntryHeader(const EntryHeaderFields& fields, uint32_t dataLength,
                       unsigned char out[kHeaderSize], std::string* error) {
  using namespace format::entry;
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out + kIdentity.offset, kIdentityBytes, kIdentity.width);
  format::PutNumberAt(out, kValueA, fields.valueA);
  format::PutNumberAt(out, kValueB, fields.valueB);
  format::PutNumberAt(out, kDataLength, dataLength);
  return PutText(fields.textA, "entry text A", kTextA, out, error);
}

}  // namespace norv::fwpkg
