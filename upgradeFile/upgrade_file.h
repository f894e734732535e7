// Verifies an upgrade file in one sequential pass and writes single entries
// out to target paths.
#ifndef NORV_UPGRADEFILE_UPGRADE_FILE_H
#define NORV_UPGRADEFILE_UPGRADE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "upgradeFile/entry_digest.h"
#include "upgradeFile/inner_file_information.h"
#include "upgradeFile/upgrade_file_information.h"

namespace norv::upgradeFile {

class ReadAhead;

// How ExtractFile writes its target.
enum class TargetWrite {
  // Created or emptied in place, never through a symbolic link or into a
  // FIFO.
  kInPlace,
  // A new file of this process's own, created exclusively (mode 0755 less
  // the umask) once whatever stood at the path is removed: a file, a link
  // (never what it leads to), a FIFO, a directory with everything in it.
  // For targets in /tmp, where another user may have made the name first:
  // no one else owns the file or holds it open, and in a sticky directory
  // no one else can replace it. A path that cannot be cleared fails.
  kFresh,
  // Written beside the target, synced, and renamed over it only once the
  // digest matched, keeping the old file's mode: until then the target
  // holds its old content, whatever happens.
  kReplace,
};

// The fixed name beside the target that kReplace writes under, the prefix
// and the target's name, so that one left by an interrupted run is replaced
// by the next.
extern const char kReplacementPrefix[];  // ".upgrade-"
std::string ReplacementStagingPath(const std::string& targetPath);

class UpgradeFile {
 public:
  UpgradeFile();
  explicit UpgradeFile(const std::string& path);

  // Verifies the whole file. Files of 4 GiB or more are refused before
  // anything is read: positions in the file are 32-bit numbers.
  bool ParseFile(const std::string& path);
  bool ParseFile();
  // Before ParseFile: also take the SHA-256 of every entry, for a check of
  // the package's signature; ExtractFile then checks it too.
  void KeepEntryDigests() { digests.Enable(); }
  // Fails with "Invalid offset" when fewer than `count` entries were
  // accepted, so that a caller can refuse a package before writing any of
  // its entries.
  bool CheckEntryCount(size_t count);
  // Writes the data of entry `index` to `targetPath`, verifying on the way
  // that the entry (its header bytes 0 to 111 and its data) still has the
  // digests accepted by ParseFile. When it does not, the target is removed
  // (kInPlace, kFresh) or left as it was (kReplace).
  bool ExtractFile(unsigned int index, const std::string& targetPath,
                   TargetWrite write = TargetWrite::kInPlace);

  bool Valid() const { return valid; }
  const std::string& ErrorMessage() const { return errorMessage; }
  // Why the last ParseFile failed, for tools that explain it: the part of
  // the package and what is wrong with it (upgradeFile/package_damage.h),
  // or the read that failed; before anything was read, ErrorMessage().
  // Empty after a success.
  const std::string& Cause() const { return cause; }

  const std::string& Path() const { return path; }
  const UpgradeFileInformation& Header() const { return header; }
  const std::vector<uint32_t>& Offsets() const { return offsets; }
  const std::vector<InnerFile>& InnerFiles() const { return innerFiles; }
  const PackageDigests& Digests() const { return digests; }

 private:
  enum class CopyResult { kComplete, kFailed, kChanged };

  bool ReadHeaderAndEntries(int fd);
  bool ReadEntry(ReadAhead& reader, InnerFile* entry, uint32_t* position,
                 uint32_t runEnd);
  bool WriteInPlace(int source, unsigned int index, const std::string& targetPath);
  bool WriteFresh(int source, unsigned int index, const std::string& targetPath);
  int CreateFresh(int directory, const std::string& name, const std::string& targetPath);
  bool Replace(int source, unsigned int index, const std::string& targetPath);
  bool FinishStaged(int staged, const std::string& stagingPath,
                    const std::string& targetPath);
  CopyResult CopyEntry(int source, int target, unsigned int index,
                       const std::string& targetPath);
  bool Failed(const char* text, const std::string& path);
  bool Refused(const char* text, std::string why);

  std::string path;
  UpgradeFileInformation header;
  std::vector<uint32_t> offsets;
  std::vector<InnerFile> innerFiles;
  PackageDigests digests;
  bool valid;
  std::string errorMessage;
  std::string cause;
};

}  // namespace norv::upgradeFile

#endif
