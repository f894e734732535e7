/*
 * Writes directory, file and link rows into a new SQLite database through three prepared inserts.
 * Open sets up the file, creates the tables and begins one transaction; the Add methods each bind
 * a row and step it; Finish builds the indexes, commits and closes. The calls must come in that
 * order, since the statements exist only between Open and Finish. A failed call leaves its message
 * in *error, and the destructor releases whatever is still open.
 */
#include "fwpkg/fsdb_database.h"

#include <sqlite3.h>

#include "validator/database_schema.h"

namespace norv::fwpkg {

namespace {

// The build writes a private new file that is synced and renamed into
// place once complete, so neither a rollback journal nor syncs are needed.
// The board reads the database with the default page cache; 4 KiB pages
// keep each row lookup to a few small reads.
const char kBuildSettings[] =
    "PRAGMA page_size = 4096;"
    "PRAGMA journal_mode = OFF;"
    "PRAGMA synchronous = OFF;"
    "PRAGMA locking_mode = EXCLUSIVE;"
    "PRAGMA cache_size = -16384;";

using upgrader::fsdb::kDirs;
using upgrader::fsdb::kFiles;
using upgrader::fsdb::kLinks;
using upgrader::fsdb::Owners;

// The rows of this build are never NULL, and every one has its owner.
std::string Schema() {
  // BEGIN opens the single transaction that holds all rows until Finish commits it; without it
  // SQLite would commit after every insert.
  return upgrader::fsdb::CreateTables(upgrader::fsdb::Constraint::kNotNull, Owners::kWith) + "BEGIN;";
}

// Run by Finish, after the rows are in: building an index once over a full table costs less than
// updating it with every insert.
std::string Indexes() {
  std::string sql;
  for (const upgrader::fsdb::Table* table : upgrader::fsdb::kTables) sql += upgrader::fsdb::IndexOnPath(*table);
  return sql;
}

// Each value goes to the parameter named after its column.
int Parameter(sqlite3_stmt* statement, const char* column) {
  // The column "perm" is bound to the parameter ":perm", so the order of the columns in the insert
  // does not matter here.
  return sqlite3_bind_parameter_index(statement, (std::string(":") + column).c_str());
}

void BindText(sqlite3_stmt* statement, const char* column, const std::string& text) {
  // SQLITE_STATIC means SQLite does not copy the text: the string must stay alive and unchanged
  // until StepRow has run. The Add methods bind strings their caller owns, which last for the
  // whole call.
  sqlite3_bind_text64(statement, Parameter(statement, column), text.data(), text.size(),
                      SQLITE_STATIC, SQLITE_UTF8);
}

void BindNumber(sqlite3_stmt* statement, const char* column, sqlite3_int64 value) {
  sqlite3_bind_int64(statement, Parameter(statement, column), value);
}

void BindOwner(sqlite3_stmt* statement, const TreeOwner& owner) {
  BindNumber(statement, "uid", owner.uid);
  BindNumber(statement, "gid", owner.gid);
}

}  // namespace

FsdbWriter::~FsdbWriter() { Close(); }

// May be called at any time, also twice, because SQLite accepts null for both calls. The
// statements go first, since sqlite3_close refuses while one is still open.
void FsdbWriter::Close() {
  sqlite3_finalize(insertDirectory_);
  sqlite3_finalize(insertFile_);
  sqlite3_finalize(insertLink_);
  insertDirectory_ = insertFile_ = insertLink_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

std::string FsdbWriter::Failure(const std::string& what) const {
  // db_ is null only when SQLite could not allocate a connection, or none was opened, so there is
  // no handle to ask for a message.
  return name_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
}

bool FsdbWriter::Exec(const std::string& sql, std::string* error) {
  // sqlite3_exec runs all statements of the string in turn and stops at the first that fails.
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = Failure("cannot write the database");
  return false;
}

bool FsdbWriter::Prepare(const std::string& sql, sqlite3_stmt** statement, std::string* error) {
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, statement, nullptr) == SQLITE_OK) return true;
  *error = Failure("cannot prepare an insert");
  return false;
}

// `path` is the file to write; `name` is what messages call it, which lets the caller write to a
// temporary.
bool FsdbWriter::Open(const std::string& path, const std::string& name, std::string* error) {
  Close();
  name_ = name;
  // NOMUTEX leaves out the connection's lock, so only one thread at a time may use this writer.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    *error = Failure("cannot open");
    // Even a failed open can leave a handle. It holds the error text, so the message is built
    // before the handle is closed.
    Close();
    return false;
  }
  // The order matters: the page size has to be set before the first table is created, and an
  // insert can be prepared only once its table exists.
  return Exec(kBuildSettings, error) && Exec(Schema(), error) &&
         Prepare(upgrader::fsdb::InsertRow(kDirs, Owners::kWith), &insertDirectory_, error) &&
         Prepare(upgrader::fsdb::InsertRow(kFiles, Owners::kWith), &insertFile_, error) &&
         Prepare(upgrader::fsdb::InsertRow(kLinks, Owners::kWith), &insertLink_, error);
}

bool FsdbWriter::StepRow(sqlite3_stmt* statement, const std::string& path, std::string* error) {
  bool ok = sqlite3_step(statement) == SQLITE_DONE;
  // The message is taken before the statement is reset, while the connection still describes the
  // failed step.
  if (!ok) *error = Failure("cannot store " + path);
  sqlite3_reset(statement);
  // Drops the pointers to the caller's data, which may be gone by the next row; the reset makes
  // the statement usable again.
  sqlite3_clear_bindings(statement);
  return ok;
}

bool FsdbWriter::AddDirectory(const TreeDirectory& directory, std::string* error) {
  BindText(insertDirectory_, "path", directory.path);
  BindNumber(insertDirectory_, "perm", directory.perm);
  BindOwner(insertDirectory_, directory.owner);
  return StepRow(insertDirectory_, directory.path, error);
}

bool FsdbWriter::AddFile(const TreeFile& file, const std::string& sha1sum, const uint8_t* content,
                         size_t contentLength, std::string* error) {
  // A new limit of -1 changes nothing and returns the current one.
  int limit = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1);
  // With a limit of 1000000000, content of exactly that size is refused and 999999999 bytes go on
  // to the insert. Checking first gives a message with both sizes.
  if (contentLength >= static_cast<size_t>(limit)) {
    *error = name_ + ": cannot store " + file.path + ": its xz content of " +
             std::to_string(contentLength) + " bytes is more than SQLite stores in one value (" +
             std::to_string(limit) + " bytes)";
    return false;
  }
  BindText(insertFile_, "path", file.path);
  BindNumber(insertFile_, "perm", file.perm);
  BindText(insertFile_, "sha1sum", sha1sum);
  // Up to 4294967295: the board reads the low 32 bits as an unsigned size.
  BindNumber(insertFile_, "size", static_cast<sqlite3_int64>(file.identity.size));
  BindOwner(insertFile_, file.owner);
  // The content is not copied either, so the caller's buffer must stay unchanged until StepRow
  // returns; after that it can be reused for the next file.
  sqlite3_bind_blob64(insertFile_, Parameter(insertFile_, "file"), content, contentLength,
                      SQLITE_STATIC);
  return StepRow(insertFile_, file.path, error);
}

bool FsdbWriter::AddLink(const TreeLink& link, std::string* error) {
  BindText(insertLink_, "path", link.path);
  BindText(insertLink_, "target", link.target);
  BindOwner(insertLink_, link.owner);
  return StepRow(insertLink_, link.path, error);
}

bool FsdbWriter::Finish(std::string* error) {
  // The indexes are part of the same transaction as the rows.
  if (!Exec(Indexes(), error) || !Exec("COMMIT;", error)) return false;
  sqlite3_finalize(insertDirectory_);
  sqlite3_finalize(insertFile_);
  sqlite3_finalize(insertLink_);
  insertDirectory_ = insertFile_ = insertLink_ = nullptr;
  // Unlike Close, this looks at the result, because a database that did not close must not be
  // renamed into place. On failure db_ stays set, so the message can be read and the destructor
  // can try again.
  if (sqlite3_close(db_) != SQLITE_OK) {
    *error = Failure("cannot close");
    return false;
  }
  db_ = nullptr;
  return true;
}

}  // namespace norv::fwpkg
