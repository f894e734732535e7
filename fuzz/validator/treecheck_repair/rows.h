// What the repair target reads of a filesystem database to judge a run: the
// rows treecheck may act on, and where a row's path lies in the tree.
#ifndef NORV_FUZZ_VALIDATOR_TREECHECK_REPAIR_ROWS_H
#define NORV_FUZZ_VALIDATOR_TREECHECK_REPAIR_ROWS_H

#include <sqlite3.h>

#include <string>
#include <vector>

namespace norv::fuzz::treecheck {

// A row whose path treecheck may act on: a text that begins with "/" and
// holds no NUL byte.
struct Row {
  std::string table;
  std::string path;
  std::string value;  // the digest of a file, the target of a link
  unsigned perm = 0;  // of a directory or a file, read as treecheck reads it
};

// A column as text, every byte; "" for NULL.
std::string Text(sqlite3_stmt* statement, int column);

// A damaged database is read differently from one read to the next (what
// SQLite makes of a broken page depends on what its buffers held), so rows
// are compared with the tree only when SQLite finds the database intact.
bool Intact(sqlite3* db);

// The rows, or nothing when the database is not intact.
std::vector<Row> AbsoluteRows(const std::string& database, bool& intact);

// Where a path lies now: its directory resolved, its last name as given.
bool Resolved(std::string path, std::string& where);

// The path without empty and "." components or a trailing "/".
std::string Folded(const std::string& path);

// The link's whole target; "<none>" when it is no link.
std::string LinkTarget(const std::string& path);

}  // namespace norv::fuzz::treecheck

#endif
