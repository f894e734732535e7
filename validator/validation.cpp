// The validation pass: every row of dirs, files and links is compared with
// the live filesystem, and what differs is listed for the repair pass.
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>

#include "utils/file_types.h"
#include "utils/links.h"
#include "utils/permissions.h"
#include "utils/print_line.h"
#include "validator/database_schema.h"
#include "validator/file_hash.h"
#include "validator/log.h"
#include "validator/owner_columns.h"
#include "validator/sql_text.h"
#include "validator/validator.h"

namespace norv::upgrader {

using internal::ColumnText;
using internal::NotEnoughColumns;
using internal::ReadColumns;
using utils::PrintLine;

namespace {

// Prepares the query; with a non-empty prefix the query restricts `path` by
// LIKE and the pattern (prefix and "%") is bound, never spliced in.
sqlite3_stmt* PrepareRows(sqlite3* database, const fsdb::ColumnList& columns,
                          const std::string& prefix) {
  sqlite3_stmt* statement = nullptr;
  const std::string query =
      prefix.empty() ? fsdb::Select(columns) : fsdb::Select(columns, "path LIKE ?");
  if (sqlite3_prepare_v2(database, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  if (!prefix.empty()) {
    std::string pattern = prefix + "%";
    sqlite3_bind_text(statement, 1, pattern.data(), static_cast<int>(pattern.size()),
                      SQLITE_TRANSIENT);
  }
  return statement;
}

// Every row the validation pass reads has its path first.
bool AbsolutePath(sqlite3_stmt* row) {
  constexpr int kPath = 0;
  static_assert(fsdb::DirectoryRows::kPath == kPath && fsdb::FileRows::kPath == kPath &&
                fsdb::LinkRows::kPath == kPath);
  return internal::AbsolutePathColumn(row, kPath);
}

// Steps through the rows: false when a row has fewer than `columns` columns
// (after `shortRow` has reported it) or a step fails before the last row (a
// damaged page, memory or I/O running out): the rows after it would never
// be looked at, and the tree would pass for checked.
template <typename ShortRow, typename Examine>
bool ForEachRow(sqlite3_stmt* statement, int columns, ShortRow shortRow, Examine examine) {
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    if (sqlite3_column_count(statement) < columns) {
      shortRow();
      break;
    }
    examine(statement);
  }
  sqlite3_finalize(statement);
  return result == SQLITE_DONE;
}

// True when the file is larger than any row can describe: it is wrong
// whatever it holds, and hashing it (a sparse file of terabytes, say) would
// hold up the run for hours.
bool BeyondEveryRow(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 &&
         static_cast<uint64_t>(st.st_size) > fsdb::kLargestFileSize;
}

}  // namespace

bool Validator::ValidateDirectories() {
  using Row = fsdb::DirectoryRows;
  FindDirectoryLinks();
  const ReadColumns columns = internal::ColumnsToRead<Row>(database);
  sqlite3_stmt* statement = PrepareRows(database, *columns.list, "");
  if (statement == nullptr) return false;
  return ForEachRow(
      statement, columns.list->count,
      [] { PrintLine("Directory validation expects path and permissions"); },
      [this, &columns](sqlite3_stmt* row) {
        if (!Usable(row)) return;
        std::string path = ColumnText(row, Row::kPath);
        if (Held(path)) return;
        ++itemsChecked;
        CheckDirectory(path, internal::RowAttributes(columns, row, Row::kPerm, Row::kUid, Row::kGid));
      });
}

bool Validator::ValidateFiles(const std::string& prefix) {
  using Row = fsdb::FileRows;
  FindDirectoryLinks();
  const ReadColumns columns = internal::ColumnsToRead<Row>(database);
  sqlite3_stmt* statement = PrepareRows(database, *columns.list, prefix);
  if (statement == nullptr) return false;
  return ForEachRow(statement, columns.list->count, NotEnoughColumns,
                    [this, &columns](sqlite3_stmt* row) {
    if (!Usable(row)) return;
    std::string path = ColumnText(row, Row::kPath);
    if (Held(path)) return;
    std::string sha1sum = ColumnText(row, Row::kSha1sum);
    uint32_t size = static_cast<uint32_t>(sqlite3_column_int(row, Row::kSize));
    ++itemsChecked;
    CheckFile(path, internal::RowAttributes(columns, row, Row::kPerm, Row::kUid, Row::kGid), sha1sum,
              size);
  });
}

bool Validator::ValidateFiles() {
  return ValidateFiles(std::string());
}

bool Validator::ValidateLinks(const std::string& prefix) {
  using Row = fsdb::LinkRows;
  FindDirectoryLinks();
  const ReadColumns columns = internal::ColumnsToRead<Row>(database);
  sqlite3_stmt* statement = PrepareRows(database, *columns.list, prefix);
  if (statement == nullptr) return false;
  return ForEachRow(statement, columns.list->count, NotEnoughColumns,
                    [this, &columns](sqlite3_stmt* row) {
    if (!Usable(row)) return;
    std::string path = ColumnText(row, Row::kPath);
    if (Held(path)) return;
    std::string target = ColumnText(row, Row::kTarget);
    ++itemsChecked;
    CheckLink(path, target, internal::RowOwner(columns, row, Row::kUid, Row::kGid));
  });
}

bool Validator::ValidateLinks() {
  return ValidateLinks(std::string());
}

bool Validator::Usable(sqlite3_stmt* row) {
  if (AbsolutePath(row)) return true;
  ++pathsNotAbsolute;
  return false;
}

void Validator::FindDirectoryLinks() {
  if (directoryLinksFound) return;
  // Without a readable dirs table nothing is held; ValidateDirectories
  // then fails on its own.
  directoryLinks.Find(database);
  directoryLinksFound = true;
}

// The row is neither compared nor repaired: looking at its path would follow
// the link.
bool Validator::Held(const std::string& path) {
  if (!directoryLinks.Holds(path)) return false;
  ++itemsChecked;
  ++updatesRequired;
  heldItems.push_back(path);
  return true;
}

// The owner, where the row records one, counts as part of the permissions.
bool Validator::Permitted(const std::string& path, const utils::FileAttributes& wanted) const {
  bool mode = utils::VerifyMode(path, wanted, debug);
  bool owner = utils::VerifyOwner(path, wanted.owner, debug);
  return mode && owner;
}

void Validator::CheckDirectory(const std::string& path, const utils::FileAttributes& wanted) {
  if (!utils::DirectoryExists(path)) {
    if (debug) PrintLine(path, " does not exist");
    ++updatesRequired;
    missingDirectories.push_back(path);
  } else if (!Permitted(path, wanted)) {
    if (debug) PrintLine("Incorrect permissions for ", path);
    ++updatesRequired;
    directoryPermissions.push_back(path);
  }
}

// A link at the path is not the file, even to the same content: it is
// replaced by the file.
void Validator::CheckFile(const std::string& path, const utils::FileAttributes& wanted,
                          const std::string& sha1sum, uint32_t size) {
  if (!utils::FileExists(path)) {
    if (debug) PrintLine(path, " does not exist");
    filesToReplace.push_back(path);
    ++updatesRequired;
    AddSpace(size);
    PrintLine(path, " requires ", size, " bytes.");
  } else if (!utils::LinkExists(path, false) && !BeyondEveryRow(path) &&
             internal::VerifyHash(path, sha1sum, debug)) {
    if (Permitted(path, wanted)) return;
    if (debug) PrintLine(path, "has the incorrect permissions");
    filePermissions.push_back(path);
    ++updatesRequired;
  } else {
    if (debug) PrintLine(path, " must be replaced");
    filesToReplace.push_back(path);
    ++updatesRequired;
    CheckFileSpace(path, size);
  }
}

// Only the growth of a file that is rewritten counts; a shrinking file adds
// nothing and nothing is ever subtracted.
void Validator::CheckFileSpace(const std::string& path, uint32_t size) {
  unsigned int current = 0;
  if (utils::FileSize(path, current)) {
    if (current >= size) return;
    uint32_t extra = size - current;
    AddSpace(extra);
    PrintLine(path, " requires ", extra, " extra bytes.");
  } else {
    PrintLine("Unable to find file size for ", path);
    AddSpace(size);
    PrintLine(path, " requires ", size, " bytes.");
  }
}

// The sum stops at 4294967295 bytes (4 GiB or more): wrapped round, a
// need of several GiB would pass the free-space gate as a few bytes.
void Validator::AddSpace(uint32_t bytes) {
  spaceRequired = bytes > UINT32_MAX - spaceRequired ? UINT32_MAX : spaceRequired + bytes;
}

void Validator::CheckLink(const std::string& path, const std::string& target,
                          const utils::Owner& owner) {
  bool exists = utils::LinkExists(path, debug);
  bool targetRight = exists && utils::VerifyLink(path, target, debug);
  if (targetRight && utils::VerifyLinkOwner(path, owner, debug)) return;
  if (debug) {
    PrintLine(!exists       ? "Attempting to create "
              : targetRight ? "Incorrect owner for "
                            : "Incorrect link target for ",
              path);
  }
  linksToCreate.push_back(path);
  ++updatesRequired;
}

}  // namespace norv::upgrader
