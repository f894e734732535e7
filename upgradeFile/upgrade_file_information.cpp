#include "upgradeFile/upgrade_file_information.h"

#include <cstring>

#include "upgradeFile/big_endian.h"
#include "upgradeFile/md5.h"

namespace norv::upgradeFile {

namespace {

const unsigned char kIdentity[6] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
constexpr unsigned int kHeaderSize = 128;
constexpr int kDigestedBytes = 112;

std::string Text(const unsigned char* field, size_t width) {
  return std::string(reinterpret_cast<const char*>(field), width);
}

}  // namespace

UpgradeFileInformation::UpgradeFileInformation()
    : headerValid(false),
      shortValue(0),
      valueA(0),
      valueB(0),
      fileSize(0),
      md5Hash{} {}

bool UpgradeFileInformation::ParseHeader(const unsigned char* buffer,
                                         unsigned int length) {
  if (length < kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (std::memcmp(buffer, kIdentity, sizeof kIdentity) != 0) {
    errorMessage = "Header identity failed";
    return false;
  }

  shortValue = ReadBigEndian16(buffer + 6);
  textA = Text(buffer + 8, 32);
  textB = Text(buffer + 40, 16);
  textC = Text(buffer + 56, 8);
  valueA = ReadBigEndian32(buffer + 64);
  textD = Text(buffer + 68, 8);
  textE = Text(buffer + 76, 8);
  valueB = ReadBigEndian32(buffer + 84);
  fileSize = ReadBigEndian32(buffer + 88);
  std::memcpy(md5Hash, buffer + 112, sizeof md5Hash);

  md5_digest_state state;
  unsigned char digest[16];
  md5_init(&state);
  md5_append(&state, buffer, kDigestedBytes);
  md5_finish(&state, digest);
  if (std::memcmp(digest, md5Hash, sizeof md5Hash) != 0) {
    errorMessage = "Header MD5 check failed";
    return false;
  }

  headerValid = true;
  return true;
}

unsigned int UpgradeFileInformation::HeaderSize() const { return kHeaderSize; }

uint32_t UpgradeFileInformation::FileSize() const { return fileSize; }

}  // namespace norv::upgradeFile
