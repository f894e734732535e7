/*
 * Turns the command's second operand into an open, read-only SQLite connection. A file that is
 * already a database is used where it lies; anything else goes through the installer's reader, and
 * the database entry is extracted into scratch space only after the reader has verified the
 * package. The path found that way is then opened as immutable, with a first query to prove that
 * it can be read. The scratch space belongs to the caller and must last as long as the path is
 * needed.
 */
#include "fwpkg/plan_database.h"

#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "fwpkg/board_rules.h"
#include "fwpkg/cli_support.h"
#include "fwpkg/entry_content.h"
#include "fwpkg/package_inspector.h"
#include "upgradeFile/upgrade_file.h"
#include "validator/read_only_database.h"

namespace norv::fwpkg {

namespace {

bool UnpackDatabase(const std::string& package, ScratchSpace* scratch, std::string* databasePath,
                    std::string* error) {
  norv::upgradeFile::UpgradeFile reader(package);
  bool verified;
  {
    QuietStandardOutput quiet(false);
    verified = reader.ParseFile();
  }
  if (!verified) {
    // A file without the outer header's identity is no package at all; the
    // reader leaves a package of 4 GiB or more unread, so the inspector looks.
    PackageReport report;
    std::string ignored;
    bool isPackage = InspectPackage(package, &report, &ignored) && report.headerIdentity;
    *error = isPackage ? ReaderFailureLine(package, reader)
                       : package + ": neither an upgrade package nor a filesystem database";
    return false;
  }
  const unsigned entry = board::DatabaseEntry();
  // Entries count from 0, so entry 2, for example, needs a package with at least 3 of them.
  if (entry >= reader.InnerFiles().size()) {
    *error = package + ": no filesystem database: fwinstall unpacks it from entry " +
             std::to_string(entry) + ", and the package has " +
             Counted(reader.InnerFiles().size(), "entry", "entries");
    return false;
  }
  // The second place is tried only when the first fails; if both fail, `error` holds what the last
  // attempt left.
  if (!scratch->Create(package, error) &&
      !scratch->Create(std::string(P_tmpdir) + "/fwpkg-plan", error)) {
    return false;
  }
  if (!scratch->File(board::EntryTargetName(entry), databasePath, error)) return false;
  QuietStandardOutput quiet(false);
  if (!reader.ExtractFile(entry, *databasePath)) {
    *error = package + ": cannot unpack entry " + std::to_string(entry) + ": " +
             reader.ErrorMessage();
    return false;
  }
  return true;
}

}  // namespace

bool LocateDatabase(const std::string& input, ScratchSpace* scratch, std::string* databasePath,
                    std::string* error) {
  if (!CheckPackageFile(input, error)) return false;
  // The path is handed back unchanged, and RunPlan relies on that: it compares the two strings to
  // tell a database from a package.
  if (IsSqliteDatabase(input)) {
    *databasePath = input;
    return true;
  }
  return UnpackDatabase(input, scratch, databasePath, error);
}

bool OpenImmutableDatabase(const std::string& path, const std::string& name, sqlite3** database,
                           std::string* error) {
  char resolved[PATH_MAX];
  // When realpath fails the path is used as given, and the open below reports the failure.
  std::string absolute = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  *database = nullptr;
  int result = upgrader::fsdb::OpenImmutable(absolute, database);
  // Reading the schema now finds a file that is no database while its
  // name still means something.
  if (result == SQLITE_OK) {
    result = sqlite3_exec(*database, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr,
                          nullptr);
  }
  if (result != SQLITE_OK) {
    *error = name + ": cannot read the database: " +
             (*database != nullptr ? sqlite3_errmsg(*database) : sqlite3_errstr(result));
    // SQLite can leave a handle even when opening failed, so it is closed here, after the message,
    // which belongs to the connection, has been copied. Closing null does nothing.
    sqlite3_close(*database);
    *database = nullptr;
    return false;
  }
  return true;
}

uint64_t ContentBytes(const std::string& path) {
  sqlite3* database = nullptr;
  std::string ignored;
  if (!OpenImmutableDatabase(path, path, &database, &ignored)) return 0;
  sqlite3_stmt* statement = nullptr;
  uint64_t total = 0;
  // SQLite's total() yields 0.0 for an empty table, where sum() yields NULL, and being floating
  // point it does not fail on integer overflow.
  if (sqlite3_prepare_v2(database, "SELECT total(size) FROM files;", -1, &statement, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    double sum = sqlite3_column_double(statement, 0);
    // A negative sum becomes 0, since converting a negative double to an unsigned type is
    // undefined.
    total = sum > 0 ? static_cast<uint64_t>(sum) : 0;
  }
  // Finalized before the close, which would refuse with a statement still open; a null statement
  // is accepted.
  sqlite3_finalize(statement);
  sqlite3_close(database);
  return total;
}

}  // namespace norv::fwpkg
