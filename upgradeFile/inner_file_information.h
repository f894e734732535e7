// One entry of an upgrade file (InnerFile) and the header in front of its
// data (InnerFileInformation).
#ifndef NORV_UPGRADEFILE_INNER_FILE_INFORMATION_H
#define NORV_UPGRADEFILE_INNER_FILE_INFORMATION_H

#include <cstdint>
#include <string>

#include "upgradeFile/package_format.h"

namespace norv::upgradeFile {

class InnerFileInformation {
 public:
  InnerFileInformation();

  // Needs at least 128 bytes and reads no further. The length and identity tests come before any
  // field is set, so a refused header leaves the earlier values in place and only sets the error
  // message.
  bool ParseHeader(const unsigned char* buffer, unsigned int length);
  uint32_t FileSize() const;
  // The caller computes the digest over header bytes 0 to 111 and then the data. Fewer than 16
  // bytes never match, and bytes after the sixteenth are ignored.
  bool ValidateMD5Hash(unsigned char* digest, unsigned int length) const;

  uint32_t ValueA() const { return valueA; }
  uint32_t ValueB() const { return valueB; }
  const std::string& TextA() const { return textA; }
  // Points at 16 raw bytes inside this object, valid only as long as it lives.
  const unsigned char* MD5Hash() const { return md5Hash; }
  const std::string& ErrorMessage() const { return errorMessage; }

 private:
  uint32_t valueA;
  uint32_t valueB;
  uint32_t fileSize;
  std::string textA;
  unsigned char md5Hash[format::kDigest.width];
  std::string errorMessage;
};

// Forwards to its header.
class InnerFile {
 public:
  bool ParseHeader(const unsigned char* buffer, unsigned int length) {
    return information.ParseHeader(buffer, length);
  }
  uint32_t FileSize() const { return information.FileSize(); }
  bool ValidateMD5Hash(unsigned char* digest, unsigned int length) const {
    return information.ValidateMD5Hash(digest, length);
  }
  const InnerFileInformation& Information() const { return information; }

 private:
  InnerFileInformation information;
};

}  // namespace norv::upgradeFile

#endif
