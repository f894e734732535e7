#include "upgradeFile/inner_file_information.h"

#include <cstring>

#include "upgradeFile/package_format.h"

namespace norv::upgradeFile {

InnerFileInformation::InnerFileInformation()
    : valueA(0), valueB(0), fileSize(0), md5Hash{} {}

// The entry's digest spans its data as well, so it is tested by the reader
// once the data has been read, not here.
bool InnerFileInformation::ParseHeader(const unsigned char* buffer,
                                       unsigned int length) {
  using namespace format::entry;
  if (length < format::kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (!format::HasEntryIdentity(buffer)) {
    errorMessage = "Internal file header identity failed";
    return false;
  }
  valueA = format::NumberAt(buffer, kValueA);
  valueB = format::NumberAt(buffer, kValueB);
  fileSize = format::NumberAt(buffer, kDataLength);
  textA = format::TextAt(buffer, kTextA);
  std::memcpy(md5Hash, buffer + format::kDigest.offset, sizeof md5Hash);
  return true;
}

uint32_t InnerFileInformation::FileSize() const { return fileSize; }

bool InnerFileInformation::ValidateMD5Hash(unsigned char* digest,
                                           unsigned int length) const {
  if (length < sizeof md5Hash) return false;
  return std::memcmp(digest, md5Hash, sizeof md5Hash) == 0;
}

}  // namespace norv::upgradeFile
