// One entry of an upgrade file.
#ifndef NORV_UPGRADEFILE_INNER_FILE_H
#define NORV_UPGRADEFILE_INNER_FILE_H

#include <cstdint>

#include "upgradeFile/inner_file_information.h"

namespace norv::upgradeFile {

class InnerFile {
 public:
  // Must succeed before the other methods mean anything: until then FileSize() is 0 and the stored
  // digest all zero.
  bool ParseHeader(const unsigned char* buffer, unsigned int length) {
    return information.ParseHeader(buffer, length);
  }
  uint32_t FileSize() const { return information.FileSize(); }
  // Compares the first 16 bytes; a shorter length gives false without reading digest.
  bool ValidateMD5Hash(unsigned char* digest, unsigned int length) const {
    return information.ValidateMD5Hash(digest, length);
  }
  const InnerFileInformation& Information() const { return information; }

 private:
  InnerFileInformation information;
};

}  // namespace norv::upgradeFile

#endif
