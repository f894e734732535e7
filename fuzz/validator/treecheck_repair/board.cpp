#include "fuzz/validator/treecheck_repair/board.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/validator/treecheck_fuzz.h"
#include "fuzz/validator/treecheck_repair/rows.h"
#include "validator/read_only_database.h"

namespace norv::fuzz::treecheck {

namespace {

// A file that ends far beyond the target's file-size limit holds nothing,
// so the limit is lifted while it is made.
bool MakeSparse(const std::string& path, int64_t size) {
  struct rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  struct rlimit lifted = limit;
  lifted.rlim_cur = lifted.rlim_max;
  setrlimit(RLIMIT_FSIZE, &lifted);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) close(fd);
  setrlimit(RLIMIT_FSIZE, &limit);
  return made;
}

bool MakeEntry(const BoardEntry& entry) {
  if (entry.kind == "dir") {
    return mkdir(entry.path.c_str(), 0700) == 0 &&
           chmod(entry.path.c_str(), static_cast<mode_t>(entry.number) & 07777) == 0;
  }
  if (entry.kind == "link") return symlink(entry.value.c_str(), entry.path.c_str()) == 0;
  if (entry.kind == "sparse") return entry.number >= 0 && MakeSparse(entry.path, entry.number);
  if (entry.kind != "file") return false;
  struct stat st;
  if (lstat(entry.path.c_str(), &st) == 0) return false;
  WriteScratchFile(entry.path, entry.value);
  return true;
}

// Makes the missing directories above `path`, adding each to `made`; false
// when one cannot be made (something else stands there).
bool MakeParents(const std::string& path, std::set<std::string>& made) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (mkdir(parent.c_str(), 0755) != 0) return false;
    std::string where;
    if (Resolved(parent, where)) made.insert(where);
  }
  return true;
}

// Only names: no empty, "." or ".." component that could lead elsewhere
// than the text says.
bool PlainPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::vector<BoardEntry> ReadBoard(const std::string& database) {
  std::vector<BoardEntry> entries;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (norv::upgrader::fsdb::OpenImmutable(database, &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT kind, path, value FROM board ORDER BY rowid;", -1, &statement,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      if (sqlite3_column_type(statement, 1) != SQLITE_TEXT) continue;
      entries.push_back({Text(statement, 0), Text(statement, 1), Text(statement, 2),
                         sqlite3_column_int64(statement, 2)});
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return entries;
}

std::set<std::string> MakeBoard(const std::vector<BoardEntry>& entries,
                                const std::function<bool(const std::string&)>& reserved) {
  std::set<std::string> made;
  for (const BoardEntry& entry : entries) {
    if (!PlainPath(entry.path) || reserved(entry.path)) continue;
    if (!MakeParents(entry.path, made)) continue;
    if (!MakeEntry(entry)) continue;
    // A link into a reserved place (the run's working directory, say) would
    // let the rows write there as if they were relative.
    char real[PATH_MAX];
    if (entry.kind == "link" && realpath(entry.path.c_str(), real) != nullptr && reserved(real)) {
      unlink(entry.path.c_str());
      continue;
    }
    std::string where;
    if (Resolved(entry.path, where)) made.insert(where);
  }
  return made;
}

}  // namespace norv::fuzz::treecheck
