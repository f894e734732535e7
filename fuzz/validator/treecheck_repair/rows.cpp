/*
 * Turns a database into rows to judge by and answers where their paths lie. AbsoluteRows opens the
 * file, lets Intact decide whether to read at all, then runs one query per table and filters the
 * paths. Of the path helpers, Folded works on the text alone, while Resolved and LinkTarget ask
 * the filesystem, so their answers can change as a run changes the tree.
 */
#include "fuzz/validator/treecheck_repair/rows.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "utils/links.h"
#include "validator/database_schema.h"
#include "validator/read_only_database.h"

namespace norv::fuzz::treecheck {

std::string Text(sqlite3_stmt* statement, int column) {
  // The text is fetched before its length: sqlite3_column_bytes then counts the bytes of that
  // UTF-8 form, including those after an embedded NUL.
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))) : "";
}

bool Intact(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  // An intact database gives exactly one row, "ok"; otherwise the rows describe problems. If the
  // prepare fails, the statement is null and finalizing it does nothing.
  bool ok = sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && Text(statement, 0) == "ok" &&
            sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return ok;
}

std::vector<Row> AbsoluteRows(const std::string& database, bool& intact) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  // Opened as treecheck opens it (immutable: a database in WAL mode leaves
  // nothing beside it), with the validation's own queries, so that a damaged
  // database yields the rows it yields to treecheck (another query may read
  // an index instead).
  using namespace norv::upgrader::fsdb;
  // Each table's path, the value compared (a digest, a target) and the mode.
  const struct {
    ColumnList columns;
    int value;
    // Directories have no digest or target, so their value column repeats the mode.
    int perm;  // -1: none
  } reads[] = {{DirectoryRows::kList, DirectoryRows::kPerm, DirectoryRows::kPerm},
               {FileRows::kList, FileRows::kSha1sum, FileRows::kPerm},
               {LinkRows::kList, LinkRows::kTarget, -1}};
  intact = norv::upgrader::fsdb::OpenImmutable(database, &db) == SQLITE_OK &&
           Intact(db);
  if (intact) {
    for (const auto& read : reads) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, Select(read.columns).c_str(), -1, &statement, nullptr) != SQLITE_OK) continue;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // The type is asked before Text converts the column, as a number or blob would otherwise
        // come back as text.
        if (sqlite3_column_type(statement, 0) != SQLITE_TEXT) continue;
        Row row{read.columns.table, Text(statement, 0), Text(statement, read.value), 0};
        if (read.perm >= 0) row.perm = static_cast<unsigned>(sqlite3_column_int(statement, read.perm));
        // A NUL would cut the path short wherever it is passed on as a C string.
        if (!row.path.empty() && row.path[0] == '/' && row.path.find('\0') == std::string::npos) {
          rows.push_back(row);
        }
      }
      // sqlite3_close refuses to close a connection that still has an open statement.
      sqlite3_finalize(statement);
    }
  }
  sqlite3_close(db);
  return rows;
}

// Only the parent has to exist: with "/a" linking to "/c", "/a/b/" gives "/c/b" whether or not "b"
// is there. On false, `where` is left as it was.
bool Resolved(std::string path, std::string& where) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  char real[PATH_MAX];
  if (name.empty() || name == "." || name == ".." || realpath(parent.c_str(), real) == nullptr) {
    return false;
  }
  where = std::string(real) == "/" ? "/" + name : std::string(real) + "/" + name;
  return true;
}

// "/a//./b/" becomes "/a/b". A ".." is kept, because what it leads to depends on the links before
// it.
std::string Folded(const std::string& path) {
  std::string folded;
  for (size_t at = 0; at < path.size();) {
    // With no further "/", find gives npos and min makes it the path's end, so the last name is
    // taken and the loop stops.
    size_t end = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, end - at);
    if (!name.empty() && name != ".") folded += "/" + name;
    at = end + 1;
  }
  return folded.empty() ? "/" : folded;
}

std::string LinkTarget(const std::string& path) {
  std::string target;
  return upgrader::utils::ReadLinkTarget(path, target) ? target : "<none>";
}

}  // namespace norv::fuzz::treecheck
