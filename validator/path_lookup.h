// Finding the database row of each work-list item during a repair pass, and
// the loop of the repair methods over those rows.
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

// The two ways a repair loop reports a row with fewer columns than it reads:
// "Not enough columns returned" logged, and false; or the line printed.
bool ShortRowEnds();
void ShortRowPassedOver(const char* line);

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

// How a repair loop takes the row of each listed item: the columns, and
// what a row with fewer columns than listed does. Without a line it ends
// the loop with false after "Not enough columns returned" (a debug log);
// with one it prints the line and passes the item over.
struct RowRead {
  const fsdb::ColumnList& columns;
  const char* shortRowLine = nullptr;
};

// The loop of every repair method: the items of `pass` that `prefix`
// selects, in list order, each looked up in the database; an item without a
// row is passed over. `repair(index, row)` is called with the row held and
// returns whether it repaired the item, which then leaves the list when the
// pass ends. False when a short row ended the loop.
template <typename Repair>
bool WalkListedRows(PathLookup& lookup, WorkListPass& pass, const std::string& prefix,
                    const RowRead& read, Repair&& repair) {
  for (size_t index = 0; index < pass.Size(); ++index) {
    if (!Selected(pass.Item(index), prefix)) continue;
    if (!lookup.Find(pass, index)) {
      lookup.Release();
      continue;
    }
    if (sqlite3_column_count(lookup.Row()) < read.columns.count) {
      lookup.Release();
      if (read.shortRowLine == nullptr) return ShortRowEnds();
      ShortRowPassedOver(read.shortRowLine);
      continue;
    }
    if (repair(index, lookup.Row())) pass.MarkRepaired(index);
    lookup.Release();
  }
  return true;
}

// A whole repair method, whose `repair(path, row)` tells whether it
// repaired the item at `path`: nothing to do when no item is selected, false
// when the lookup cannot be prepared (sqlite3_errmsg tells why) or a short
// row ended the loop.
template <typename Repair>
bool RepairListedItems(sqlite3* database, std::vector<std::string>& list, const std::string& prefix,
                       const RowRead& read, Repair&& repair) {
  WorkListPass pass(list);
  if (!AnySelected(pass, prefix)) return true;
  PathLookup lookup(database, read.columns);
  if (!lookup.Prepare(pass, prefix)) return false;
  return WalkListedRows(lookup, pass, prefix, read, [&pass, &repair](size_t index, sqlite3_stmt* row) {
    return repair(pass.Item(index), row);
  });
}

}  // namespace norv::upgrader::internal

#endif
