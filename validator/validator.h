// Compares the live filesystem with a filesystem database (tables dirs, files
// and links) and repairs what differs.
#ifndef NORV_UPGRADER_VALIDATOR_VALIDATOR_H
#define NORV_UPGRADER_VALIDATOR_VALIDATOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "validator/directory_links.h"
#include "utils/permissions.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norv::upgrader {

class Validator {
 public:
  Validator(sqlite3* database, bool debug);
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  void Debug(bool value);
  bool Debug() const;
  uint32_t SpaceRequired() const;
  void Report();

  bool ValidateDirectories();
  bool ValidateFiles(const std::string& prefix);
  bool ValidateFiles();
  bool ValidateLinks(const std::string& prefix);
  bool ValidateLinks();

  bool RepairDirectories();
  bool RepairFiles(const std::string& prefix);
  bool RepairFiles();
  bool RepairLinks(const std::string& prefix);
  bool RepairLinks();

  // Read access to the work lists and counters, for diagnostics and tests.
  const std::vector<std::string>& MissingDirectories() const { return missingDirectories; }
  const std::vector<std::string>& DirectoryPermissions() const { return directoryPermissions; }
  const std::vector<std::string>& FilesToReplace() const { return filesToReplace; }
  const std::vector<std::string>& FilePermissions() const { return filePermissions; }
  const std::vector<std::string>& LinksToCreate() const { return linksToCreate; }
  uint32_t ItemsChecked() const { return itemsChecked; }
  uint32_t UpdatesRequired() const { return updatesRequired; }
  // Rows the validation passed over because their path is not an absolute
  // path (text beginning with "/"): nothing at such a path is ever created,
  // changed or removed, and the rows are not counted as checked.
  uint32_t PathsNotAbsolute() const { return pathsNotAbsolute; }
  // Links where the database lists a directory that are no alias inside
  // the database's tree (directory_links.h), and the rows at them or below
  // them: checked, counted as updates, listed here and never acted on.
  const std::vector<internal::HeldLink>& HeldLinks() const { return directoryLinks.Held(); }
  const internal::DirectoryLinks& DirectoryLinksFound() const { return directoryLinks; }
  const std::vector<std::string>& HeldItems() const { return heldItems; }
  // Repair loops whose staging journal stayed behind, as its sync or its
  // removal failed: the next run removes it, and what it staged may not
  // be on the disk yet.
  uint32_t JournalsKept() const { return journalsKept; }

 private:
  // False, with the row counted, when its path is not absolute.
  bool Usable(sqlite3_stmt* row);
  // Looks for the links at listed directories once, before the first row.
  void FindDirectoryLinks();
  // True, with the row counted and listed, when a held link holds `path`.
  bool Held(const std::string& path);
  // One row of each table, compared with the live filesystem.
  bool Permitted(const std::string& path, const utils::FileAttributes& wanted) const;
  void CheckDirectory(const std::string& path, const utils::FileAttributes& wanted);
  void CheckFile(const std::string& path, const utils::FileAttributes& wanted,
                 const std::string& sha1sum, uint32_t size);
  void CheckFileSpace(const std::string& path, uint32_t size);
  void AddSpace(uint32_t bytes);
  void CheckLink(const std::string& path, const std::string& target, const utils::Owner& owner);

  // The loops of the repair methods.
  bool CreateMissingDirectories();
  bool RepairDirectoryPermissions();
  bool ReplaceFiles(const std::string& prefix);
  bool RepairFilePermissions(const std::string& prefix);

  bool debug;
  std::vector<std::string> missingDirectories;
  std::vector<std::string> directoryPermissions;
  std::vector<std::string> filesToReplace;
  std::vector<std::string> filePermissions;
  std::vector<std::string> linksToCreate;
  std::vector<std::string> heldItems;
  internal::DirectoryLinks directoryLinks;
  bool directoryLinksFound;
  uint32_t itemsChecked;
  uint32_t updatesRequired;
  uint32_t spaceRequired;
  uint32_t pathsNotAbsolute;
  uint32_t journalsKept;
  sqlite3* database;
};

}  // namespace norv::upgrader

#endif
