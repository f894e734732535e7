// Finding the database row of each work-list item during a repair pass.
#ifndef NORV_UPGRADER_VALIDATOR_PATH_LOOKUP_H
#define NORV_UPGRADER_VALIDATOR_PATH_LOOKUP_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "validator/database_schema.h"
#include "validator/work_list.h"

namespace norv::upgrader::internal {

// True when the work-list item is selected by the repair prefix: its path
// begins with exactly the prefix's bytes. An empty prefix selects every item.
bool Selected(const std::string& path, const std::string& prefix);
// True when the prefix selects at least one item of the pass.
bool AnySelected(const WorkListPass& pass, const std::string& prefix);

// Looks up the first row of a table whose path equals an item's path, and
// yields the listed columns of that row.
//
// "WHERE path = ?" scans the whole table for every item when `path` has no
// index, which makes a pass quadratic. So, when the table has a rowid and its
// path column compares as plain bytes, one scan of (rowid, path) first maps
// every selected item to the rowid of its first row, and each item is then
// found by rowid. Otherwise each item is looked up by path.
class PathLookup {
 public:
  PathLookup(sqlite3* database, const fsdb::ColumnList& columns);
  ~PathLookup();
  PathLookup(const PathLookup&) = delete;
  PathLookup& operator=(const PathLookup&) = delete;

  // Prepares the lookup for the items of `pass` selected by `prefix`. False
  // when it cannot be prepared; sqlite3_errmsg then tells why.
  bool Prepare(const WorkListPass& pass, const std::string& prefix);

  // Steps to the item's row: true when there is one. The row's columns stay
  // readable through Row() until Release().
  bool Find(const WorkListPass& pass, size_t index);
  sqlite3_stmt* Row() const { return statement_; }
  void Release();

  bool UsesRowids() const { return byRowid_; }

 private:
  struct FirstRow {
    bool found = false;
    sqlite3_int64 rowid = 0;
  };

  bool PrepareStatement(const char* key);
  bool MapRowids(const WorkListPass& pass, const std::string& prefix);

  sqlite3* database_;
  std::string table_;
  std::string columns_;
  sqlite3_stmt* statement_ = nullptr;
  bool byRowid_ = false;
  std::vector<FirstRow> rows_;
};

}  // namespace norv::upgrader::internal

#endif
