// The 128-byte outer header of an upgrade file.
#ifndef NORV_UPGRADEFILE_UPGRADE_FILE_INFORMATION_H
#define NORV_UPGRADEFILE_UPGRADE_FILE_INFORMATION_H

#include <cstdint>
#include <string>

#include "upgradeFile/package_format.h"

namespace norv::upgradeFile {

class UpgradeFileInformation {
 public:
  UpgradeFileInformation();

  bool ParseHeader(const unsigned char* buffer, unsigned int length);
  unsigned int HeaderSize() const;
  uint32_t FileSize() const;

  bool HeaderValid() const { return headerValid; }
  // Whether the last ParseHeader found the identity bytes, so that the
  // fields hold what the header says, even when its digest then failed.
  bool IdentityValid() const { return identityValid; }
  uint16_t ShortValue() const { return shortValue; }
  const std::string& TextA() const { return textA; }
  const std::string& TextB() const { return textB; }
  const std::string& TextC() const { return textC; }
  uint32_t ValueA() const { return valueA; }
  const std::string& TextD() const { return textD; }
  const std::string& TextE() const { return textE; }
  uint32_t ValueB() const { return valueB; }
  const unsigned char* MD5Hash() const { return md5Hash; }
  const std::string& ErrorMessage() const { return errorMessage; }

 private:
  bool headerValid;
  bool identityValid;
  uint16_t shortValue;
  std::string textA;
  std::string textB;
  std::string textC;
  uint32_t valueA;
  std::string textD;
  std::string textE;
  uint32_t valueB;
  uint32_t fileSize;
  unsigned char md5Hash[format::kDigest.width];
  std::string errorMessage;
};

}  // namespace norv::upgradeFile

#endif
