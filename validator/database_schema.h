// The filesystem database: its three tables as firmware builders write them,
// and the columns that each reader takes of a row, in the order it takes
// them. fwpkg fsdb writes the tables, treecheck's passes read them, and the
// tests build and read databases through the same definitions.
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
};

inline constexpr Column kDirsColumns[] = {{"path", "TEXT"}, {"perm", "INTEGER"}};
// The blob is the last column, so reading the others of a row never
// touches the pages that hold the content.
inline constexpr Column kFilesColumns[] = {
    {"path", "TEXT"}, {"perm", "INTEGER"}, {"sha1sum", "TEXT"}, {"size", "INTEGER"}, {"file", "BLOB"}};
inline constexpr Column kLinksColumns[] = {{"path", "TEXT"}, {"target", "TEXT"}};

inline constexpr Table kDirs{"dirs", kDirsColumns, std::size(kDirsColumns)};
inline constexpr Table kFiles{"files", kFilesColumns, std::size(kFilesColumns)};
inline constexpr Table kLinks{"links", kLinksColumns, std::size(kLinksColumns)};
inline constexpr const Table* kTables[] = {&kDirs, &kFiles, &kLinks};

// A file's size is a 32-bit column: no row describes a larger file, and
// fwpkg stores none.
inline constexpr uint64_t kLargestFileSize = UINT32_MAX;

enum class Constraint { kNone, kNotNull };

// "CREATE TABLE dirs (path TEXT, perm INTEGER);", with " NOT NULL" after
// every type for kNotNull; `columns` keeps only the first ones.
std::string CreateTable(const Table& table, Constraint constraint, size_t columns = SIZE_MAX);
// The three tables, in the order of kTables.
std::string CreateTables(Constraint constraint);
// "path, perm, sha1sum, size, file".
std::string ColumnNames(const Table& table);
// "INSERT INTO dirs (path, perm) VALUES (?, ?);"
std::string InsertRow(const Table& table);
// "CREATE INDEX dirs_path ON dirs(path);"
std::string IndexOnPath(const Table& table);

// Some columns of a table, in the order a reader takes them; `count` is
// derived from the names ("path, perm" is 2).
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
  enum Column { kPath, kPerm };
};
struct FileRows {
  static constexpr ColumnList kList{"files", "path, perm, sha1sum, size"};
  enum Column { kPath, kPerm, kSha1sum, kSize };
};
struct LinkRows {
  static constexpr ColumnList kList{"links", "path, target"};
  enum Column { kPath, kTarget };
};

// What fwpkg plan takes of a file's row to describe its repair.
struct FilePlanRows {
  static constexpr ColumnList kList{"files", "path, perm, size"};
  enum Column { kPath, kPerm, kSize };
};

// What the repair pass takes of a listed item's row.
struct DirectoryPermission {
  static constexpr ColumnList kList{"dirs", "perm"};
  enum Column { kPerm };
};
struct FilePermission {
  static constexpr ColumnList kList{"files", "perm"};
  enum Column { kPerm };
};
struct FileContent {
  static constexpr ColumnList kList{"files", "perm, sha1sum, file"};
  enum Column { kPerm, kSha1sum, kBlob };
};
struct LinkTarget {
  static constexpr ColumnList kList{"links", "target"};
  enum Column { kTarget };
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
