#include "validator/path_lookup.h"

#include <strings.h>

#include <cctype>

#include <string_view>
#include <unordered_map>

#include "utils/print_line.h"
#include "validator/sql_text.h"

namespace norv::upgrader::internal {

namespace {

// SQLite's column affinity rules, reduced to the question whether a bound
// text is compared with the stored value as it is: true for TEXT and BLOB
// (no) affinity, false for the numeric ones, which may convert it.
bool ComparesTextUnchanged(const char* declaredType) {
  if (declaredType == nullptr || *declaredType == '\0') return true;
  std::string type(declaredType);
  for (char& c : type) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (type.find("INT") != std::string::npos) return false;
  if (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
      type.find("TEXT") != std::string::npos) {
    return true;
  }
  if (type.find("BLOB") != std::string::npos) return true;
  return false;  // REAL or NUMERIC affinity
}

// True when "rowid" names the table's real rowid and "path = ?" matches
// exactly the rows whose path is a text with the same bytes.
bool RowidMappingExact(sqlite3* database, const char* table) {
  const char* type = nullptr;
  const char* collation = nullptr;
  int notNull = 0;
  int primaryKey = 0;
  int autoIncrement = 0;
  if (sqlite3_table_column_metadata(database, nullptr, table, "rowid", &type, &collation, &notNull,
                                    &primaryKey, &autoIncrement) != SQLITE_OK) {
    return false;
  }
  if (!primaryKey || type == nullptr || strcasecmp(type, "INTEGER") != 0) return false;
  if (sqlite3_table_column_metadata(database, nullptr, table, "path", &type, &collation, &notNull,
                                    &primaryKey, &autoIncrement) != SQLITE_OK) {
    return false;
  }
  return collation != nullptr && strcasecmp(collation, "BINARY") == 0 &&
         ComparesTextUnchanged(type);
}

}  // namespace

bool Selected(const std::string& path, const std::string& prefix) {
  return path.compare(0, prefix.size(), prefix) == 0;
}

bool AnySelected(const WorkListPass& pass, const std::string& prefix) {
  for (size_t index = 0; index < pass.Size(); ++index) {
    if (Selected(pass.Item(index), prefix)) return true;
  }
  return false;
}

bool ShortRowEnds() {
  NotEnoughColumns();
  return false;
}

void ShortRowPassedOver(const char* line) { utils::PrintLine(line); }

PathLookup::PathLookup(sqlite3* database, const fsdb::ColumnList& columns)
    : database_(database), table_(columns.table), columns_(columns.columns) {}

PathLookup::~PathLookup() {
  sqlite3_finalize(statement_);
}

bool PathLookup::PrepareStatement(const char* key) {
  sqlite3_finalize(statement_);
  statement_ = nullptr;
  std::string query = "SELECT " + columns_ + " FROM " + table_ + " WHERE " + key + " = ?;";
  return sqlite3_prepare_v2(database_, query.c_str(), -1, &statement_, nullptr) == SQLITE_OK;
}

bool PathLookup::Prepare(const WorkListPass& pass, const std::string& prefix) {
  byRowid_ = false;
  rows_.clear();
  // The lookup by path decides whether the loop can run at all.
  if (!PrepareStatement("path")) return false;
  if (!RowidMappingExact(database_, table_.c_str())) return true;
  if (!MapRowids(pass, prefix)) {
    rows_.clear();
    return true;
  }
  sqlite3_stmt* byPath = statement_;
  statement_ = nullptr;
  if (!PrepareStatement("rowid")) {
    statement_ = byPath;
    rows_.clear();
    return true;
  }
  sqlite3_finalize(byPath);
  byRowid_ = true;
  return true;
}

// One scan of the table. The first row of a path is the one with the
// smallest rowid, the row "WHERE path = ?" yields first whether the table is
// scanned or an index on path is used. The table itself is scanned, as the
// validation scans it: an index on path covers this query, and one that
// does not match its table (which a quick integrity check never sees) would
// hand a path another row, whose content and digest would then be
// installed as if they were the path's.
bool PathLookup::MapRowids(const WorkListPass& pass, const std::string& prefix) {
  std::unordered_map<std::string_view, FirstRow> wanted;
  wanted.reserve(pass.Size());
  for (size_t index = 0; index < pass.Size(); ++index) {
    if (Selected(pass.Item(index), prefix)) wanted.emplace(pass.Item(index), FirstRow());
  }
  std::string query = "SELECT rowid, path FROM " + table_ + " NOT INDEXED;";
  sqlite3_stmt* scan = nullptr;
  if (sqlite3_prepare_v2(database_, query.c_str(), -1, &scan, nullptr) != SQLITE_OK) {
    sqlite3_finalize(scan);
    return false;
  }
  int result;
  while ((result = sqlite3_step(scan)) == SQLITE_ROW) {
    if (sqlite3_column_type(scan, 1) != SQLITE_TEXT) continue;
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(scan, 1));
    std::string_view path(text, static_cast<size_t>(sqlite3_column_bytes(scan, 1)));
    auto entry = wanted.find(path);
    if (entry == wanted.end()) continue;
    sqlite3_int64 rowid = sqlite3_column_int64(scan, 0);
    if (!entry->second.found || rowid < entry->second.rowid) entry->second = FirstRow{true, rowid};
  }
  sqlite3_finalize(scan);
  if (result != SQLITE_DONE) return false;
  rows_.assign(pass.Size(), FirstRow());
  for (size_t index = 0; index < pass.Size(); ++index) {
    auto entry = wanted.find(pass.Item(index));
    if (entry != wanted.end()) rows_[index] = entry->second;
  }
  return true;
}

bool PathLookup::Find(const WorkListPass& pass, size_t index) {
  if (byRowid_) {
    if (!rows_[index].found) return false;
    sqlite3_bind_int64(statement_, 1, rows_[index].rowid);
  } else {
    const std::string& path = pass.Item(index);
    sqlite3_bind_text(statement_, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  }
  return sqlite3_step(statement_) == SQLITE_ROW;
}

void PathLookup::Release() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

}  // namespace norv::upgrader::internal
