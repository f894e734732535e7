#include "fwpkg/tree_plan.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fwpkg/cli_support.h"
#include "fwpkg/plan_failures.h"
#include "fwpkg/tree_walk.h"
#include "utils/free_space.h"
#include "utils/links.h"
#include "validator/database_schema.h"
#include "validator/treecheck_run.h"
#include "validator/validator.h"

namespace norv::fwpkg {

namespace {

// The first row of each path, as the repair pass reads it.
struct DatabaseRows {
  std::unordered_map<std::string, uint32_t> directoryPerm;
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> filePermAndSize;
  std::unordered_map<std::string, std::string> linkTarget;
  // Every directory that holds a listed path, listed or not.
  std::unordered_set<std::string> holders;

  bool Lists(const std::string& path) const {
    return directoryPerm.count(path) || filePermAndSize.count(path) || linkTarget.count(path);
  }
};

// Up to its first NUL, as the validation pass reads it; NULL is "".
std::string Text(sqlite3_stmt* row, int column) {
  const unsigned char* text = sqlite3_column_text(row, column);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// The row of a listed path, or zeros and "" when it could not be read.
template <typename Map>
typename Map::mapped_type RowOf(const Map& rows, const std::string& path) {
  auto found = rows.find(path);
  return found == rows.end() ? typename Map::mapped_type() : found->second;
}

uint32_t Number(sqlite3_stmt* row, int column) {
  return static_cast<uint32_t>(sqlite3_column_int(row, column));
}

template <typename TakeRow>
void ForEachRow(sqlite3* database, const upgrader::fsdb::ColumnList& columns, TakeRow take) {
  sqlite3_stmt* statement = nullptr;
  const std::string query = upgrader::fsdb::Select(columns);
  if (sqlite3_prepare_v2(database, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) return;
  while (sqlite3_step(statement) == SQLITE_ROW) take(statement);
  sqlite3_finalize(statement);
}

void AddHolders(const std::string& path, DatabaseRows* rows) {
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (!rows->holders.insert(path.substr(0, slash)).second) return;
  }
}

DatabaseRows ReadRows(sqlite3* database) {
  using namespace upgrader::fsdb;
  DatabaseRows rows;
  ForEachRow(database, DirectoryRows::kList, [&rows](sqlite3_stmt* row) {
    rows.directoryPerm.emplace(Text(row, DirectoryRows::kPath), Number(row, DirectoryRows::kPerm));
  });
  ForEachRow(database, FilePlanRows::kList, [&rows](sqlite3_stmt* row) {
    rows.filePermAndSize.emplace(Text(row, FilePlanRows::kPath),
                                 std::make_pair(Number(row, FilePlanRows::kPerm), Number(row, FilePlanRows::kSize)));
  });
  ForEachRow(database, LinkRows::kList, [&rows](sqlite3_stmt* row) {
    rows.linkTarget.emplace(Text(row, LinkRows::kPath), Text(row, LinkRows::kTarget));
  });
  for (const auto& row : rows.directoryPerm) AddHolders(row.first, &rows);
  for (const auto& row : rows.filePermAndSize) AddHolders(row.first, &rows);
  for (const auto& row : rows.linkTarget) AddHolders(row.first, &rows);
  return rows;
}

PresentKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return PresentKind::kDirectory;
  if (S_ISREG(mode)) return PresentKind::kFile;
  if (S_ISLNK(mode)) return PresentKind::kLink;
  return PresentKind::kOther;
}

// What is at `path`, following a link when `follow` is set, as stat does.
PresentKind Present(const std::string& path, bool follow, struct stat* st) {
  int result = follow ? stat(path.c_str(), st) : lstat(path.c_str(), st);
  if (result == 0) return KindOf(st->st_mode);
  return errno == ENOENT || errno == ENOTDIR ? PresentKind::kMissing : PresentKind::kUnreachable;
}

bool Readable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void DescribeLists(const upgrader::Validator& validator, const DatabaseRows& rows,
                   TreePlan* plan) {
  struct stat st;
  for (const std::string& path : validator.MissingDirectories()) {
    plan->directories.push_back({path, RowOf(rows.directoryPerm, path), Present(path, false, &st)});
  }
  for (const std::string& path : validator.FilesToReplace()) {
    const std::pair<uint32_t, uint32_t> permAndSize = RowOf(rows.filePermAndSize, path);
    FileToRewrite file;
    file.path = path;
    file.size = permAndSize.second;
    file.perm = permAndSize.first;
    file.present = Present(path, true, &st);
    if (file.present == PresentKind::kFile) {
      file.presentSize = static_cast<uint64_t>(st.st_size);
      file.readable = Readable(path);
    }
    plan->files.push_back(file);
  }
  for (const std::string& path : validator.DirectoryPermissions()) {
    Present(path, true, &st);
    plan->modes.push_back({path, true, st.st_mode & 0777u, RowOf(rows.directoryPerm, path)});
  }
  for (const std::string& path : validator.FilePermissions()) {
    Present(path, true, &st);
    plan->modes.push_back({path, false, st.st_mode & 0777u, RowOf(rows.filePermAndSize, path).first});
  }
  for (const std::string& path : validator.LinksToCreate()) {
    LinkToReplace link{path, RowOf(rows.linkTarget, path), Present(path, false, &st), std::string()};
    if (link.present == PresentKind::kLink) upgrader::utils::ReadLinkTarget(path, link.presentTarget);
    plan->links.push_back(link);
  }
}

// Every entry below `directory` ("" for the root) that the database does
// not list; an unlisted directory that holds no listed path stands for
// everything in it.
void FindUnlisted(const DatabaseRows& rows, const std::string& directory, TreePlan* plan) {
  std::vector<std::string> names;
  std::string error;
  if (!SortedNames(directory.empty() ? "/" : directory, &names, &error)) {
    plan->unreadable.push_back(error);
    return;
  }
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    struct stat st;
    PresentKind kind = Present(path, false, &st);
    if (kind == PresentKind::kMissing || kind == PresentKind::kUnreachable) continue;
    bool holder = kind == PresentKind::kDirectory && rows.holders.count(path);
    if (!rows.Lists(path) && !holder) {
      plan->unlisted.push_back({path, kind});
    } else if (kind == PresentKind::kDirectory) {
      FindUnlisted(rows, path, plan);
    }
  }
}

}  // namespace

TreePlan MakeTreePlan(sqlite3* database) {
  TreePlan plan;
  upgrader::Validator validator(database, false);
  {
    QuietStandardOutput quiet(false);  // the lines treecheck prints as it goes
    plan.validated = validator.ValidateDirectories() && validator.ValidateFiles() &&
                     validator.ValidateLinks();
  }
  plan.itemsChecked = validator.ItemsChecked();
  plan.updatesRequired = validator.UpdatesRequired();
  if (!plan.validated) {
    plan.sqlError = sqlite3_errmsg(database);
    return plan;
  }
  const DatabaseRows rows = ReadRows(database);
  DescribeLists(validator, rows, &plan);
  ForeseeFailures(database, validator, &plan);
  plan.spaceRequired = validator.SpaceRequired();
  plan.freeSpaceKnown = upgrader::utils::MountFreeSpace("/", plan.freeBytes);
  plan.spaceSuffices =
      plan.freeSpaceKnown && upgrader::treecheck::SpaceSuffices(plan.spaceRequired, plan.freeBytes);
  FindUnlisted(rows, "", &plan);
  return plan;
}

}  // namespace norv::fwpkg
