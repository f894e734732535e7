// The filesystem database: its three tables as firmware builders write them,
// and the columns that each reader takes of a row, in the order it takes
// them. fwpkg fsdb writes the tables, treecheck's passes read them, and the
// tests build and read databases through the same definitions.
//
// Every table may also hold each entry's owner, the columns uid and gid
// (kOwnerColumns). A database without them says nothing about owners, and
// its readers behave as they always did; a reader takes the owned form of
// its column list (kOwnedList) only when the table has both columns.
#ifndef NORV_UPGRADER_VALIDATOR_DATABASE_SCHEMA_H
#define NORV_UPGRADER_VALIDATOR_DATABASE_SCHEMA_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace norv::upgrader::fsdb {

struct Column {
  const char* name;
  const char* type;
};

struct Table {
  const char* name;
  const Column* columns;
  size_t count;
  // Where the owner columns stand in a table that has them: after the
  // columns the row readers take, before the blob, so that reading them
  // never touches the pages that hold a content.
  size_t ownerAt;
};

inline constexpr Column kDirsColumns[] = {{"path", "TEXT"}, {"perm", "INTEGER"}};
// The blob is the last column, so reading the others of a row never
// touches the pages that hold the content.
inline constexpr Column kFilesColumns[] = {
    {"path", "TEXT"}, {"perm", "INTEGER"}, {"sha1sum", "TEXT"}, {"size", "INTEGER"}, {"file", "BLOB"}};
inline constexpr Column kLinksColumns[] = {{"path", "TEXT"}, {"target", "TEXT"}};

inline constexpr Table kDirs{"dirs", kDirsColumns, std::size(kDirsColumns), 2};
inline constexpr Table kFiles{"files", kFilesColumns, std::size(kFilesColumns), 4};
inline constexpr Table kLinks{"links", kLinksColumns, std::size(kLinksColumns), 2};
inline constexpr const Table* kTables[] = {&kDirs, &kFiles, &kLinks};

// A file's size is a 32-bit column: no row describes a larger file, and
// fwpkg stores none.
inline constexpr uint64_t kLargestFileSize = UINT32_MAX;

// The owner of a directory, file or link: numeric user and group ids. A
// value that is no integer from 0 to 4294967294 (NULL, say) records nothing
// about that id, which is then neither compared nor changed.
inline constexpr Column kOwnerColumns[] = {{"uid", "INTEGER"}, {"gid", "INTEGER"}};
inline constexpr int64_t kMaxOwnerId = 4294967294;  // (uid_t)-1 means "no change" to chown

enum class Constraint { kNone, kNotNull };
enum class Owners { kWithout, kWith };

// "CREATE TABLE dirs (path TEXT, perm INTEGER);", with " NOT NULL" after
// every type for kNotNull and the owner columns for kWith; `columns` keeps
// only the first ones.
std::string CreateTable(const Table& table, Constraint constraint, size_t columns = SIZE_MAX,
                        Owners owners = Owners::kWithout);
// The three tables, in the order of kTables.
std::string CreateTables(Constraint constraint, Owners owners = Owners::kWithout);
// "path, perm, sha1sum, size, file"; with kWith "path, perm, sha1sum, size,
// uid, gid, file".
std::string ColumnNames(const Table& table, Owners owners = Owners::kWithout);
// "INSERT INTO dirs (path, perm) VALUES (:path, :perm);": each value is a
// parameter named after its column.
std::string InsertRow(const Table& table, Owners owners = Owners::kWithout);
// "SELECT uid, gid FROM dirs;", which prepares only on a table that has
// the owner columns.
std::string SelectOwners(const char* table);
// "CREATE INDEX dirs_path ON dirs(path);"
std::string IndexOnPath(const Table& table);

// Some columns of a table, in the order a reader takes them; `count` is
// derived from the names ("path, perm" is 2). The owned form of a list is
// the list followed by "uid, gid", so the other columns keep their places.
struct ColumnList {
  constexpr ColumnList(const char* tableName, const char* columnNames)
      : table(tableName), columns(columnNames), count(CountNames(columnNames)) {}

  const char* table;
  const char* columns;
  int count;

 private:
  static constexpr int CountNames(const char* names) {
    int commas = 0;
    for (const char* c = names; *c != '\0'; ++c) commas += *c == ',';
    return commas + 1;
  }
};

// "SELECT path, perm FROM dirs;", and the same restricted by `condition`
// ("path LIKE ?").
std::string Select(const ColumnList& list);
std::string Select(const ColumnList& list, const char* condition);

// What the validation pass compares with the live tree (and what other
// readers that judge a tree as it does take).
struct DirectoryRows {
  static constexpr ColumnList kList{"dirs", "path, perm"};
  static constexpr ColumnList kOwnedList{"dirs", "path, perm, uid, gid"};
  enum Column { kPath, kPerm, kUid, kGid };
};
struct FileRows {
  static constexpr ColumnList kList{"files", "path, perm, sha1sum, size"};
  static constexpr ColumnList kOwnedList{"files", "path, perm, sha1sum, size, uid, gid"};
  enum Column { kPath, kPerm, kSha1sum, kSize, kUid, kGid };
};
struct LinkRows {
  static constexpr ColumnList kList{"links", "path, target"};
  static constexpr ColumnList kOwnedList{"links", "path, target, uid, gid"};
  enum Column { kPath, kTarget, kUid, kGid };
};

// What fwpkg plan takes of a file's row to describe its repair.
struct FilePlanRows {
  static constexpr ColumnList kList{"files", "path, perm, size"};
  static constexpr ColumnList kOwnedList{"files", "path, perm, size, uid, gid"};
  enum Column { kPath, kPerm, kSize, kUid, kGid };
};

// What the repair pass takes of a listed item's row.
struct DirectoryPermission {
  static constexpr ColumnList kList{"dirs", "perm"};
  static constexpr ColumnList kOwnedList{"dirs", "perm, uid, gid"};
  enum Column { kPerm, kUid, kGid };
};
struct FilePermission {
  static constexpr ColumnList kList{"files", "perm"};
  static constexpr ColumnList kOwnedList{"files", "perm, uid, gid"};
  enum Column { kPerm, kUid, kGid };
};
struct FileContent {
  static constexpr ColumnList kList{"files", "perm, sha1sum, file"};
  static constexpr ColumnList kOwnedList{"files", "perm, sha1sum, file, uid, gid"};
  enum Column { kPerm, kSha1sum, kBlob, kUid, kGid };
};
struct LinkTarget {
  static constexpr ColumnList kList{"links", "target"};
  static constexpr ColumnList kOwnedList{"links", "target, uid, gid"};
  enum Column { kTarget, kUid, kGid };
};

// What a tool that rewrites the stored contents takes: each file's row by
// its rowid, then its content.
struct FileRowids {
  static constexpr ColumnList kList{"files", "rowid"};
  enum Column { kRowid };
};
struct FileBlob {
  static constexpr ColumnList kList{"files", "file"};
  enum Column { kBlob };
};

}  // namespace norv::upgrader::fsdb

#endif
