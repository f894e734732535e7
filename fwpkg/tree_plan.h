// What treecheck would do to the tree at "/" with a filesystem database:
// the board's own validation pass fills the work lists, the free-space gate
// gives its verdict, and each listed item is described as it is now and as
// the database wants it. Nothing is changed.
#ifndef NORV_FWPKG_TREE_PLAN_H
#define NORV_FWPKG_TREE_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "validator/directory_links.h"

struct sqlite3;

namespace norv::fwpkg {

// What is at a path now.
enum class PresentKind {
  kMissing,
  kDirectory,
  kFile,
  kLink,
  kOther,        // a device, FIFO or socket
  kUnreachable,  // cannot be looked at (a directory on the way cannot be searched)
};

struct DirectoryToCreate {
  std::string path;
  uint32_t perm = 0;
  PresentKind present = PresentKind::kMissing;  // what stands there instead
  // mkdir cannot make it: something stands there, or its parent is neither
  // there nor made before it.
  bool makeable = true;
  bool modeVerifies = true;  // false: no path can have `perm` as treecheck checks it
};

// What treecheck finds when it decodes a file's stored content.
enum class ContentCheck {
  kVerifies,       // it decodes and has its row's SHA-1
  kDigestDiffers,  // it decodes to other bytes: "Failed to verify", the old file stays
  kNotDecoded,     // liblzma gives up: "ERROR Code: N", the old file stays
};

struct FileToRewrite {
  std::string path;
  uint32_t size = 0;  // the new content's
  uint32_t perm = 0;
  bool modeVerifies = true;  // as for a directory
  PresentKind present = PresentKind::kMissing;  // links followed, as treecheck does
  uint64_t presentSize = 0;  // of a file that is there
  bool readable = true;      // a file that cannot be read counts as different
  ContentCheck content = ContentCheck::kVerifies;  // of the path's first row
  int decodeError = 0;                             // liblzma's result for kNotDecoded
  bool linkToListedDirectories = false;  // a link that rows below need stands there: not written
};

struct ModeToCorrect {
  std::string path;
  bool directory = false;
  uint32_t present = 0;  // st_mode & 07777
  uint32_t perm = 0;
  bool modeVerifies = true;  // as for a directory
};

// An owner id is -1 where the database records none.
struct OwnerToCorrect {
  std::string path;
  PresentKind kind = PresentKind::kFile;  // a directory, a file or a link
  int64_t presentUid = 0;
  int64_t presentGid = 0;
  int64_t uid = -1;
  int64_t gid = -1;
};

struct LinkToReplace {
  std::string path;
  std::string target;
  PresentKind present = PresentKind::kMissing;  // the path itself, not followed
  std::string presentTarget;  // of a link that is there
  // False where a directory stands: treecheck leaves it and names it, and
  // the link stays listed.
  bool replaced = true;
};

// A link where the database lists a directory that is no alias of a listed
// one: treecheck never follows it, and leaves the rows at it and below it.
struct LinkLeftAlone {
  upgrader::internal::HeldLink link;
  std::vector<std::string> rows;  // their paths, in the order treecheck meets them
};

// A row after the first of its path in a table: treecheck looks up every
// listed path by its first row, so this one is never applied.
struct DuplicateRow {
  std::string table;
  std::string path;
  uint32_t occurrence = 2;  // the second row of the path, or a later one
};

struct UnlistedEntry {
  std::string path;
  PresentKind kind = PresentKind::kFile;  // a directory stands for all below it
};

struct TreePlan {
  // False when a validation pass cannot read its table; treecheck then
  // stops with "Unable to validate filesystem for repair".
  bool validated = false;
  std::string sqlError;
  uint32_t itemsChecked = 0;
  uint32_t updatesRequired = 0;
  std::vector<DirectoryToCreate> directories;
  std::vector<FileToRewrite> files;
  std::vector<ModeToCorrect> modes;
  std::vector<OwnerToCorrect> owners;
  std::vector<LinkToReplace> links;
  uint32_t spaceRequired = 0;
  bool freeSpaceKnown = false;
  unsigned int freeBytes = 0;
  bool spaceSuffices = false;
  std::vector<UnlistedEntry> unlisted;
  std::vector<std::string> unreadable;  // directories the search for them could not read
  uint32_t ignoredRows = 0;  // whose path is not absolute
  std::vector<LinkLeftAlone> linksLeftAlone;
  std::vector<DuplicateRow> duplicates;
  // The contents cannot be read (a files table without `file`): treecheck's
  // file repair stops with this SQL error.
  std::string contentError;

  // Whether treecheck would get past its validation and its space gate.
  bool GoesThrough() const { return validated && freeSpaceKnown && spaceSuffices; }
  // The status treecheck would end with, as far as the tree and the
  // database tell: 1 when it would stop, or leave something undone that the
  // plan can foresee; 0 when every change can succeed (a change or the
  // kernel flash may still fail on the board).
  int TreecheckStatus() const;
};

// Runs with the tree to compare as "/".
TreePlan MakeTreePlan(sqlite3* database);

// Makes the database's owner columns invisible to this connection (temporary
// views of the other columns shadow the tables that have them), for a
// comparison by a user who cannot see other users' owners: in a user
// namespace they show as the overflow id. False, with *error, when that fails.
bool HideOwners(sqlite3* database, std::string* error);

}  // namespace norv::fwpkg

#endif
