// Writes a filesystem database: the tables of validator/database_schema.h
// with their owner columns, every column NOT NULL, each table with an index
// on path. Rows go in through prepared statements with every value bound,
// in one transaction; the indexes are built once at the end.
#ifndef NORV_FWPKG_FSDB_DATABASE_H
#define NORV_FWPKG_FSDB_DATABASE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "fwpkg/tree_walk.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norv::fwpkg {

class FsdbWriter {
 public:
  FsdbWriter() = default;
  ~FsdbWriter();
  FsdbWriter(const FsdbWriter&) = delete;
  FsdbWriter& operator=(const FsdbWriter&) = delete;

  // Opens `path`, which must be new or empty, creates the tables and begins
  // the transaction. `name` is the name used in messages.
  bool Open(const std::string& path, const std::string& name, std::string* error);

  bool AddDirectory(const TreeDirectory& directory, std::string* error);
  bool AddFile(const TreeFile& file, const std::string& sha1sum, const uint8_t* content,
               size_t contentLength, std::string* error);
  bool AddLink(const TreeLink& link, std::string* error);

  // Builds the indexes, commits and closes the database.
  bool Finish(std::string* error);

 private:
  bool Exec(const std::string& sql, std::string* error);
  bool Prepare(const std::string& sql, sqlite3_stmt** statement, std::string* error);
  bool StepRow(sqlite3_stmt* statement, const std::string& path, std::string* error);
  std::string Failure(const std::string& what) const;
  void Close();

  std::string name_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insertDirectory_ = nullptr;
  sqlite3_stmt* insertFile_ = nullptr;
  sqlite3_stmt* insertLink_ = nullptr;
};

}  // namespace norv::fwpkg

#endif
