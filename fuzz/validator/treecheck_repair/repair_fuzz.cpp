// The whole treecheck run, twice, on a filesystem database the fuzzer
// mutates (db_mutator.cpp changes paths, modes, digests, sizes, contents,
// targets, types and tables), in an empty scratch root with stand-ins for
// the flash tools and the free space.
//
// Whatever the database holds, afterwards every entry of the scratch root is
// a path that one of its rows names as absolute text: nothing relative to
// the working directory, no temporary and no journal record is left. And a
// second run that ends with status 0 leaves every file and link that one
// row alone names as that row says. A database that SQLite finds damaged is
// run all the same, but only the staging names and the working directory
// are checked then.
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fuzz/validator/treecheck_fuzz.h"
#include "utils/file_types.h"
#include "validator/database_schema.h"
#include "validator/file_hash.h"
#include "validator/treecheck_run.h"

namespace {

namespace fuzz = norv::fuzz::treecheck;

constexpr unsigned long kLargestFile = 4u << 20;
const std::string kDatabase = std::string(fuzz::kWorkDirectory) + "/fs.db";
const std::string kKernel = std::string(fuzz::kWorkDirectory) + "/kernel";
const std::string kRunDirectory = std::string(fuzz::kWorkDirectory) + "/cwd";

// A row whose path treecheck may act on: a text that begins with "/" and
// holds no NUL byte.
struct Row {
  std::string table;
  std::string path;
  std::string value;  // the digest of a file, the target of a link
};

std::string Text(sqlite3_stmt* statement, int column) {
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))) : "";
}

// A damaged database is read differently from one read to the next (what
// SQLite makes of a broken page depends on what its buffers held), so rows
// are compared with the tree only when SQLite finds the database intact.
bool Intact(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  bool ok = sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && Text(statement, 0) == "ok" &&
            sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return ok;
}

// The rows, or nothing when the database is not intact.
std::vector<Row> AbsoluteRows(const std::string& database, bool& intact) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  // The validation's own queries, so that a damaged database yields the rows
  // it yields to treecheck (another query may read an index instead).
  using namespace norv::upgrader::fsdb;
  // Each table's path and the value compared: a mode, a digest, a target.
  const struct {
    ColumnList columns;
    int value;
  } reads[] = {{DirectoryRows::kList, DirectoryRows::kPerm},
               {FileRows::kList, FileRows::kSha1sum},
               {LinkRows::kList, LinkRows::kTarget}};
  intact = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
           Intact(db);
  if (intact) {
    for (const auto& read : reads) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, Select(read.columns).c_str(), -1, &statement, nullptr) != SQLITE_OK) continue;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        if (sqlite3_column_type(statement, 0) != SQLITE_TEXT) continue;
        Row row{read.columns.table, Text(statement, 0), Text(statement, read.value)};
        if (!row.path.empty() && row.path[0] == '/' && row.path.find('\0') == std::string::npos) {
          rows.push_back(row);
        }
      }
      sqlite3_finalize(statement);
    }
  }
  sqlite3_close(db);
  return rows;
}

// Where a path lies now: its directory resolved, its last name as given.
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

void AddOwned(const std::vector<Row>& rows, std::set<std::string>& owned) {
  for (const Row& row : rows) {
    std::string where;
    if (Resolved(row.path, where)) owned.insert(where);
  }
}

std::string LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length < 0 ? "<none>" : std::string(target, static_cast<size_t>(length));
}

// A run that ended with status 0 repaired everything: each file and link
// that only one row names (after resolving) is as that row says.
void CheckCompleteRepair(const std::vector<Row>& rows) {
  std::map<std::string, int> named;
  for (const Row& row : rows) {
    std::string where;
    if (Resolved(row.path, where)) ++named[where];
  }
  for (const Row& row : rows) {
    std::string where;
    if (!Resolved(row.path, where) || named[where] != 1) continue;
    if (row.table == "files" && !norv::upgrader::internal::VerifyHash(row.path, row.value, false)) {
      fuzz::Violation("status 0, but " + row.path + " does not have its digest");
    }
    if (row.table == "links" && LinkTarget(row.path) != row.value) {
      fuzz::Violation("status 0, but " + row.path + " does not point to " + row.value);
    }
    if (row.table == "dirs" && !norv::upgrader::utils::DirectoryExists(row.path)) {
      fuzz::Violation("status 0, but the directory " + row.path + " is missing");
    }
  }
}

// The entries that are the target's or the fuzzer's own.
bool Fixed(const std::string& path, const std::string& cwd) {
  static const std::set<std::string> kFixed = {
      "/dev", "/dev/null", "/dev/zero", "/dev/urandom", "/proc", fuzz::kWorkDirectory,
      kDatabase, kKernel, kRunDirectory};
  return kFixed.count(path) != 0 || cwd == path || cwd.compare(0, path.size() + 1, path + "/") == 0;
}

// Names only treecheck's staging makes: a temporary or a journal record.
bool StagingName(const std::string& name) {
  static const std::regex kStaging(R"(\.treecheck-(journal-)?[0-9a-f]{32}-[0-9]+)");
  return std::regex_match(name, kStaging);
}

// Every entry is the target's own or one that a row names; with no rows to
// go by (a damaged database), at least none is a staging name or lies in
// the run's working directory.
void CheckEntries(const std::string& directory, const std::set<std::string>& owned,
                  const std::string& cwd, const std::string& when, bool intact) {
  for (const std::string& name : fuzz::NamesIn(directory)) {
    std::string path = directory == "/" ? "/" + name : directory + "/" + name;
    if (path == "/proc" || path == cwd) continue;
    bool suspect = intact ? !Fixed(path, cwd) && owned.count(path) == 0
                          : StagingName(name) || directory == kRunDirectory;
    if (suspect) {
      fuzz::Violation(when + ": " + path + " is there, but no row of the database names it");
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      CheckEntries(path, owned, cwd, when, intact);
    }
  }
}

norv::upgrader::treecheck::Platform StandIns() {
  norv::upgrader::treecheck::Platform platform;
  platform.freeSpace = [](unsigned int& freeBytes) {
    freeBytes = 1u << 30;
    return true;
  };
  platform.shell = [](const std::string&) { return 0; };
  platform.runProgram = [](const std::vector<std::string>&) { return 0; };
  platform.sync = [] {};
  platform.flash = norv::upgrader::utils::BoardFlashAccess();  // the kernel is the target's file
  platform.flash.partitionSize = [](const std::string&, uint64_t* size, std::string*) {
    *size = 1u << 20;
    return true;
  };
  platform.flash.readBack = [](const std::string&, const std::string&, std::string*) {
    return true;
  };
  return platform;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::AbsoluteArtifactPrefix(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PrepareProcess(kLargestFile);
  fuzz::ResetScratchRoot();
  fuzz::WriteScratchFile(kDatabase, std::string(reinterpret_cast<const char*>(data), size));
  fuzz::WriteScratchFile(kKernel, "KERNEL");
  if (mkdir(kRunDirectory.c_str(), 0755) != 0) fuzz::Violation("cannot make " + kRunDirectory);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) fuzz::Violation("no working directory");
  // The database may be replaced by a run, so its rows are read first.
  bool intact = false;
  const std::vector<Row> rows = AbsoluteRows(kDatabase, intact);
  const char* argv[] = {"treecheck", kKernel.c_str(), kDatabase.c_str(), nullptr};
  std::set<std::string> owned;
  CheckEntries("/", owned, cwd, "before the first run", true);
  int status = -1;
  for (int run = 1; run <= 2; ++run) {
    {
      // Relative paths would land here, never in the fuzzer's directory.
      fuzz::WorkingDirectory inRunDirectory(kRunDirectory);
      status = norv::upgrader::treecheck::Run(3, argv, StandIns());
    }
    AddOwned(rows, owned);
    CheckEntries("/", owned, cwd, "after run " + std::to_string(run), intact);
  }
  if (status == 0) CheckCompleteRepair(rows);
  return 0;
}
