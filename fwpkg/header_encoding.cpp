// Encoding of the outer header and the entry headers.
#include <cstring>

#include "fwpkg/package_writer.h"
#include "upgradeFile/big_endian.h"
#include "upgradeFile/md5.h"

namespace norv::fwpkg {

using norv::upgradeFile::WriteBigEndian16;
using norv::upgradeFile::WriteBigEndian32;

namespace {

const unsigned char kOuterIdentity[6] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
const unsigned char kEntryIdentity[4] = {0xF1, 0xE2, 0xD3, 0xC4};
constexpr int kDigestedBytes = 112;

bool PutText(const std::string& text, const char* field, size_t width,
             unsigned char* out, std::string* error) {
  if (text.size() > width) {
    *error = std::string(field) + " is " + std::to_string(text.size()) +
             " bytes long; its field holds " + std::to_string(width);
    return false;
  }
  std::memcpy(out, text.data(), text.size());
  return true;
}

}  // namespace

bool EncodeOuterHeader(const PackageHeaderFields& fields,
                       uint32_t sumOfDataLengths, unsigned char out[kHeaderSize],
                       std::string* error) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kOuterIdentity, sizeof kOuterIdentity);
  WriteBigEndian16(fields.shortValue, out + 6);
  if (!PutText(fields.textA, "text A", 32, out + 8, error) ||
      !PutText(fields.textB, "text B", 16, out + 40, error) ||
      !PutText(fields.textC, "text C", 8, out + 56, error) ||
      !PutText(fields.textD, "text D", 8, out + 68, error) ||
      !PutText(fields.textE, "text E", 8, out + 76, error)) {
    return false;
  }
  WriteBigEndian32(fields.valueA, out + 64);
  WriteBigEndian32(fields.valueB, out + 84);
  WriteBigEndian32(fields.totalDataLength.value_or(sumOfDataLengths), out + 88);

  md5_digest_state state;
  md5_init(&state);
  md5_append(&state, out, kDigestedBytes);
  md5_finish(&state, out + 112);
  return true;
}

bool EncodeEntryHeader(const EntryHeaderFields& fields, uint32_t dataLength,
                       unsigned char out[kHeaderSize], std::string* error) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kEntryIdentity, sizeof kEntryIdentity);
  WriteBigEndian32(fields.valueA, out + 4);
  WriteBigEndian32(fields.valueB, out + 8);
  WriteBigEndian32(dataLength, out + 12);
  return PutText(fields.textA, "entry text A", 32, out + 16, error);
}

}  // namespace norv::fwpkg
