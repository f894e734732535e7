// Verifies an upgrade file in one sequential pass and writes single entries
// out to target paths.
#ifndef NORV_UPGRADEFILE_UPGRADE_FILE_H
#define NORV_UPGRADEFILE_UPGRADE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "inner_file.h"
#include "upgrade_file_information.h"

namespace norv::upgradeFile {

class UpgradeFile {
 public:
  UpgradeFile();
  explicit UpgradeFile(const std::string& path);

  bool ParseFile(const std::string& path);
  bool ParseFile();
  bool ExtractFile(unsigned int index, const std::string& targetPath);

  bool Valid() const { return valid; }
  const std::string& ErrorMessage() const { return errorMessage; }

  const std::string& Path() const { return path; }
  const UpgradeFileInformation& Header() const { return header; }
  const std::vector<uint32_t>& Offsets() const { return offsets; }
  const std::vector<InnerFile>& InnerFiles() const { return innerFiles; }

 private:
  bool ReadHeaderAndEntries(int fd);
  bool ReadEntry(int fd, unsigned char* buffer, InnerFile* entry,
                 uint32_t* position);
  bool CopyEntryData(int source, int target, uint32_t length,
                     const std::string& targetPath);

  std::string path;
  UpgradeFileInformation header;
  std::vector<uint32_t> offsets;
  std::vector<InnerFile> innerFiles;
  bool valid;
  std::string errorMessage;
};

}  // namespace norv::upgradeFile

#endif
