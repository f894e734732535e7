#include "e2e/treecheck/tree_compare.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "validator/database_schema.h"
#include "validator/test_support.h"

namespace norv::treecheck_e2e {

namespace {

std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

unsigned Unsigned(sqlite3_stmt* statement, int column) {
  return static_cast<unsigned>(sqlite3_column_int(statement, column));
}

// The rows as the validation pass reads them.
template <typename Row>
bool ReadTable(sqlite3* database, const upgrader::fsdb::ColumnList& columns, std::vector<Row>& rows,
               Row (*read)(sqlite3_stmt*), std::string& error) {
  const std::string query = upgrader::fsdb::Select(columns);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    error = query + ": " + sqlite3_errmsg(database);
    sqlite3_finalize(statement);
    return false;
  }
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(read(statement));
  sqlite3_finalize(statement);
  if (result != SQLITE_DONE) error = query + ": " + sqlite3_errmsg(database);
  return result == SQLITE_DONE;
}

DirRow ReadDir(sqlite3_stmt* s) {
  using Row = upgrader::fsdb::DirectoryRows;
  return DirRow{Text(s, Row::kPath), Unsigned(s, Row::kPerm)};
}
FileRow ReadFileRow(sqlite3_stmt* s) {
  using Row = upgrader::fsdb::FileRows;
  return FileRow{Text(s, Row::kPath), Unsigned(s, Row::kPerm), Text(s, Row::kSha1sum),
                 Unsigned(s, Row::kSize)};
}
LinkRow ReadLinkRow(sqlite3_stmt* s) {
  using Row = upgrader::fsdb::LinkRows;
  return LinkRow{Text(s, Row::kPath), Text(s, Row::kTarget)};
}

std::string Octal(unsigned mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::string CheckDirectory(const DirRow& row, const std::string& host) {
  struct stat status;
  if (stat(host.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return "directory " + row.path + ": missing or not a directory";
  }
  if ((status.st_mode & 07777) != row.perm) {
    return "directory " + row.path + ": mode " + Octal(status.st_mode & 07777) + " instead of " +
           Octal(row.perm);
  }
  return "";
}

std::string CheckFile(const FileRow& row, const std::string& host) {
  struct stat status;
  if (lstat(host.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return "file " + row.path + ": missing or not a regular file";
  }
  if ((status.st_mode & 07777) != row.perm) {
    return "file " + row.path + ": mode " + Octal(status.st_mode & 07777) + " instead of " +
           Octal(row.perm);
  }
  std::string content = validatortest::ReadFile(host);
  if (validatortest::Sha1Hex(content) != row.sha1sum) return "file " + row.path + ": content";
  if (content.size() != row.size) return "file " + row.path + ": size";
  return "";
}

std::string CheckLink(const LinkRow& row, const std::string& host) {
  std::string buffer(4096, '\0');
  ssize_t length = readlink(host.c_str(), buffer.data(), buffer.size());
  if (length < 0) return "link " + row.path + ": missing or not a link";
  buffer.resize(static_cast<size_t>(length));
  if (buffer != row.target) return "link " + row.path + ": target " + buffer;
  return "";
}

}  // namespace

bool ReadRows(const std::string& databasePath, DatabaseRows& rows, std::string& error) {
  sqlite3* database = nullptr;
  if (sqlite3_open_v2(databasePath.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    error = databasePath + ": " + sqlite3_errmsg(database);
    sqlite3_close(database);
    return false;
  }
  using namespace upgrader::fsdb;
  bool ok = ReadTable(database, DirectoryRows::kList, rows.dirs, ReadDir, error) &&
            ReadTable(database, FileRows::kList, rows.files, ReadFileRow, error) &&
            ReadTable(database, LinkRows::kList, rows.links, ReadLinkRow, error);
  sqlite3_close(database);
  return ok;
}

std::vector<std::string> Mismatches(const DatabaseRows& rows, const HostPathOf& hostPath) {
  std::vector<std::string> found;
  auto note = [&found](const std::string& line) {
    if (!line.empty()) found.push_back(line);
  };
  for (const DirRow& row : rows.dirs) note(CheckDirectory(row, hostPath(row.path)));
  for (const FileRow& row : rows.files) note(CheckFile(row, hostPath(row.path)));
  for (const LinkRow& row : rows.links) note(CheckLink(row, hostPath(row.path)));
  return found;
}

std::vector<std::string> RelativePaths(const std::string& root) {
  std::vector<std::string> paths;
  std::error_code code;
  for (auto it = std::filesystem::recursive_directory_iterator(root, code);
       !code && it != std::filesystem::recursive_directory_iterator(); it.increment(code)) {
    paths.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace norv::treecheck_e2e
