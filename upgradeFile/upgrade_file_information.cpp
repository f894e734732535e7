/*
 * Decodes an upgrade file's outer header from a caller's buffer into members and compares its
 * digest. ParseHeader checks length, then identity, then copies the fields and tests the digest,
 * returning false with a message at the first check that fails. The accessors only report what it
 * stored, so FileSize gives 0 until a header has passed the identity check.
 */
#include "upgradeFile/upgrade_file_information.h"

#include <cstring>

#include "upgradeFile/package_format.h"

namespace norv::upgradeFile {

UpgradeFileInformation::UpgradeFileInformation()
    : headerValid(false),
      identityValid(false),
      shortValue(0),
      valueA(0),
      valueB(0),
      fileSize(0),
      md5Hash{} {}

bool UpgradeFileInformation::ParseHeader(const unsigned char* buffer,
                                         unsigned int length) {
  using namespace format::outer;
  identityValid = false;
  // Has to come first, because the calls below get the buffer pointer without its length.
  if (length < format::kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (!format::HasOuterIdentity(buffer)) {
    errorMessage = "Header identity failed";
    return false;
  }
  identityValid = true;

  shortValue = static_cast<uint16_t>(format::NumberAt(buffer, kShortValue));
  textA = format::TextAt(buffer, kTextA);
  textB = format::TextAt(buffer, kTextB);
  textC = format::TextAt(buffer, kTextC);
  valueA = format::NumberAt(buffer, kValueA);
  textD = format::TextAt(buffer, kTextD);
  textE = format::TextAt(buffer, kTextE);
  valueB = format::NumberAt(buffer, kValueB);
  fileSize = format::NumberAt(buffer, kTotalDataLength);
  std::memcpy(md5Hash, buffer + format::kDigest.offset, sizeof md5Hash);

  unsigned char digest[format::kDigest.width];
  // No data is passed besides the header, so the entries' contents play no part in this match.
  format::DigestOf(buffer, nullptr, 0, digest);
  if (std::memcmp(digest, md5Hash, sizeof md5Hash) != 0) {
    errorMessage = "Header MD5 check failed";
    return false;
  }

  headerValid = true;
  return true;
}

unsigned int UpgradeFileInformation::HeaderSize() const { return format::kHeaderSize; }

uint32_t UpgradeFileInformation::FileSize() const { return fileSize; }

}  // namespace norv::upgradeFile
