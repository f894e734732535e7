#include "upgradeFile/inner_file_information.h"

#include <cstring>

#include "upgradeFile/big_endian.h"

namespace norv::upgradeFile {

namespace {

const unsigned char kIdentity[4] = {0xF1, 0xE2, 0xD3, 0xC4};
constexpr unsigned int kHeaderSize = 128;
constexpr unsigned int kDigestSize = 16;

}  // namespace

InnerFileInformation::InnerFileInformation()
    : valueA(0), valueB(0), fileSize(0), md5Hash{} {}

// The entry's digest spans its data as well, so it is tested by the reader
// once the data has been read, not here.
bool InnerFileInformation::ParseHeader(const unsigned char* buffer,
                                       unsigned int length) {
  if (length < kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (std::memcmp(buffer, kIdentity, sizeof kIdentity) != 0) {
    errorMessage = "Internal file header identity failed";
    return false;
  }
  valueA = ReadBigEndian32(buffer + 4);
  valueB = ReadBigEndian32(buffer + 8);
  fileSize = ReadBigEndian32(buffer + 12);
  textA = std::string(reinterpret_cast<const char*>(buffer + 16), 32);
  std::memcpy(md5Hash, buffer + 112, kDigestSize);
  return true;
}

uint32_t InnerFileInformation::FileSize() const { return fileSize; }

bool InnerFileInformation::ValidateMD5Hash(unsigned char* digest,
                                           unsigned int length) const {
  if (length < kDigestSize) return false;
  return std::memcmp(digest, md5Hash, kDigestSize) == 0;
}

}  // namespace norv::upgradeFile
