/*
 * Compares the tree at "/" with a filesystem database and records the differences as a plan.
 * MakeTreePlan runs the validator's passes first; their work lists hold only paths, so the
 * database rows are then read into maps and joined to those lists by path, while stat calls supply
 * the present state. The same maps drive the last step, a recursive walk for entries that no table
 * lists. If a pass fails, the plan ends there with the counts and the error text. HideOwners
 * changes what a connection sees, so it has to run before MakeTreePlan on that connection.
 */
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
#include "utils/permissions.h"
#include "validator/database_schema.h"
#include "validator/owner_columns.h"
#include "validator/treecheck_run.h"
#include "validator/validator.h"

namespace norv::fwpkg {

namespace {

using upgrader::utils::Owner;

// The first row of each path, as the repair pass reads it; a mode is whole
// where its table records owners.
struct DirectoryRow {
  uint32_t perm = 0;
  Owner owner;
  bool wholeMode = false;
};
struct FileRow {
  uint32_t perm = 0;
  uint32_t size = 0;
  Owner owner;
  bool wholeMode = false;
};
struct LinkRow {
  std::string target;
  Owner owner;
};

struct DatabaseRows {
  std::unordered_map<std::string, DirectoryRow> directories;
  std::unordered_map<std::string, FileRow> files;
  std::unordered_map<std::string, LinkRow> links;
  // Every directory that holds a listed path, listed or not.
  std::unordered_set<std::string> holders;

  bool Lists(const std::string& path) const {
    return directories.count(path) || files.count(path) || links.count(path);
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

// sqlite3_column_int gives the low 32 bits as a signed number, and the cast restores the upper
// half of the unsigned range: a stored 3000000000 arrives as -1294967296 and leaves as 3000000000.
uint32_t Number(sqlite3_stmt* row, int column) {
  return static_cast<uint32_t>(sqlite3_column_int(row, column));
}

// Each row of the table with the columns `Rows` lists (and the owner where
// the table has one): take(row, owner, whether the table records owners).
template <typename Rows, typename TakeRow>
void ForEachRow(sqlite3* database, TakeRow take) {
  const upgrader::internal::ReadColumns columns =
      upgrader::internal::ColumnsToRead<Rows>(database);
  sqlite3_stmt* statement = nullptr;
  const std::string query = upgrader::fsdb::Select(*columns.list);
  if (sqlite3_prepare_v2(database, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) return;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // Column text belongs to the statement and lasts only until the next step, so `take` has to
    // copy what it keeps; Text does that by returning a std::string.
    take(statement, upgrader::internal::RowOwner(columns, statement, Rows::kUid, Rows::kGid),
         columns.owners);
  }
  sqlite3_finalize(statement);
}

// Works from the nearest parent upward and stops at the first one already in the set, because that
// one's own parents went in with it. "/etc/init.d/rc" adds "/etc/init.d" and "/etc"; a later
// "/etc/passwd" finds "/etc" and ends at once.
void AddHolders(const std::string& path, DatabaseRows* rows) {
  // The slash at index 0 ends the loop, which keeps the root out of the set and `slash - 1` from
  // wrapping round.
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (!rows->holders.insert(path.substr(0, slash)).second) return;
  }
}

DatabaseRows ReadRows(sqlite3* database) {
  using namespace upgrader::fsdb;
  DatabaseRows rows;
  ForEachRow<DirectoryRows>(database, [&rows](sqlite3_stmt* row, const Owner& owner, bool whole) {
    // emplace leaves an existing key alone, so of several rows with one path the first one read
    // stays.
    rows.directories.emplace(Text(row, DirectoryRows::kPath),
                             DirectoryRow{Number(row, DirectoryRows::kPerm), owner, whole});
  });
  ForEachRow<FilePlanRows>(database, [&rows](sqlite3_stmt* row, const Owner& owner, bool whole) {
    rows.files.emplace(Text(row, FilePlanRows::kPath),
                       FileRow{Number(row, FilePlanRows::kPerm), Number(row, FilePlanRows::kSize), owner,
                               whole});
  });
  ForEachRow<LinkRows>(database, [&rows](sqlite3_stmt* row, const Owner& owner, bool) {
    rows.links.emplace(Text(row, LinkRows::kPath), LinkRow{Text(row, LinkRows::kTarget), owner});
  });
  for (const auto& row : rows.directories) AddHolders(row.first, &rows);
  for (const auto& row : rows.files) AddHolders(row.first, &rows);
  for (const auto& row : rows.links) AddHolders(row.first, &rows);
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
  // ENOTDIR means a non-directory stands where a parent should be, so nothing can be at the path.
  // With `follow`, a dangling link counts as missing too.
  return errno == ENOENT || errno == ENOTDIR ? PresentKind::kMissing : PresentKind::kUnreachable;
}

bool Readable(const std::string& path) {
  // Opening the file tests access for the effective user directly. O_NONBLOCK keeps the call from
  // hanging if the path has become a FIFO since it was looked at.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int64_t Id(uint32_t id, uint32_t none) { return id == none ? -1 : static_cast<int64_t>(id); }

// What differs of an entry whose content or target is right: its mode, its
// owner, or both.
void DescribePermissions(const std::string& path, PresentKind kind, uint32_t perm,
                         const Owner& owner, bool wholeMode, TreePlan* plan) {
  struct stat st = {};
  bool link = kind == PresentKind::kLink;
  Present(path, !link, &st);
  if (!link && !upgrader::utils::VerifyMode(path, {perm, owner, wholeMode}, false)) {
    plan->modes.push_back({path, kind == PresentKind::kDirectory, st.st_mode & 07777u, perm});
  }
  bool ownerRight = link ? upgrader::utils::VerifyLinkOwner(path, owner, false)
                         : upgrader::utils::VerifyOwner(path, owner, false);
  if (!ownerRight) {
    plan->owners.push_back({path, kind, st.st_uid, st.st_gid, Id(owner.uid, Owner::kNoUid),
                            Id(owner.gid, Owner::kNoGid)});
  }
}

void DescribeLists(const upgrader::Validator& validator, const DatabaseRows& rows,
                   TreePlan* plan) {
  struct stat st;
  for (const std::string& path : validator.MissingDirectories()) {
    plan->directories.push_back({path, RowOf(rows.directories, path).perm, Present(path, false, &st)});
  }
  for (const std::string& path : validator.FilesToReplace()) {
    const FileRow row = RowOf(rows.files, path);
    FileToRewrite file;
    file.path = path;
    file.size = row.size;
    file.perm = row.perm;
    file.present = Present(path, true, &st);
    // Anything but a regular file keeps size 0 and `readable` true, so those two fields mean
    // something only with kFile.
    if (file.present == PresentKind::kFile) {
      file.presentSize = static_cast<uint64_t>(st.st_size);
      file.readable = Readable(path);
    }
    plan->files.push_back(file);
  }
  for (const std::string& path : validator.DirectoryPermissions()) {
    const DirectoryRow row = RowOf(rows.directories, path);
    DescribePermissions(path, PresentKind::kDirectory, row.perm, row.owner, row.wholeMode, plan);
  }
  for (const std::string& path : validator.FilePermissions()) {
    const FileRow row = RowOf(rows.files, path);
    DescribePermissions(path, PresentKind::kFile, row.perm, row.owner, row.wholeMode, plan);
  }
  for (const std::string& path : validator.LinksToCreate()) {
    const LinkRow row = RowOf(rows.links, path);
    LinkToReplace link{path, row.target, Present(path, false, &st), std::string()};
    // The list also names links whose target is right, so the target is checked here to tell the
    // two cases apart. The 0 and `false` below are fillers, since DescribePermissions skips the
    // mode check for a link.
    if (link.present == PresentKind::kLink && upgrader::utils::VerifyLink(path, row.target, false)) {
      DescribePermissions(path, PresentKind::kLink, 0, row.owner, false, plan);  // only its owner differs
      continue;
    }
    if (link.present == PresentKind::kLink) upgrader::utils::ReadLinkTarget(path, link.presentTarget);
    link.replaced = link.present != PresentKind::kDirectory;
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
    // Looking at the entry itself, not through a link, keeps the walk out of link targets and so
    // out of loops.
    PresentKind kind = Present(path, false, &st);
    if (kind == PresentKind::kMissing || kind == PresentKind::kUnreachable) continue;
    // With "/usr/lib/x" as the only row, "/usr" and "/usr/lib" are listed nowhere but hold a
    // listed path, so the walk enters them without reporting them. A file standing at "/usr" is no
    // holder and is reported.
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
    // The passes stop at the first that fails, so the counts below then cover only the passes that
    // ran.
    plan.validated = validator.ValidateDirectories() && validator.ValidateFiles() &&
                     validator.ValidateLinks();
  }
  plan.itemsChecked = validator.ItemsChecked();
  plan.updatesRequired = validator.UpdatesRequired();
  if (!plan.validated) {
    // Taken before any further call on the connection, since the next one may replace the message.
    plan.sqlError = sqlite3_errmsg(database);
    return plan;
  }
  const DatabaseRows rows = ReadRows(database);
  DescribeLists(validator, rows, &plan);
  ForeseeFailures(database, validator, &plan);
  plan.spaceRequired = validator.SpaceRequired();
  plan.freeSpaceKnown = upgrader::utils::MountFreeSpace("/", plan.freeBytes);
  // The byte count means something only when the mount could be asked, so an unknown amount counts
  // as not enough.
  plan.spaceSuffices =
      plan.freeSpaceKnown && upgrader::treecheck::SpaceSuffices(plan.spaceRequired, plan.freeBytes);
  FindUnlisted(rows, "", &plan);
  return plan;
}

// Unqualified table names resolve to the temp schema before main, so a view with the table's own
// name hides the table from later queries on this connection. The view itself must say "main.", or
// it would select from itself.
bool HideOwners(sqlite3* database, std::string* error) {
  std::string sql;
  for (const upgrader::fsdb::Table* table : upgrader::fsdb::kTables) {
    if (!upgrader::internal::HasOwnerColumns(database, table->name)) continue;
    sql += std::string("CREATE TEMP VIEW ") + table->name + " AS SELECT " +
           upgrader::fsdb::ColumnNames(*table) + " FROM main." + table->name + ";";
  }
  // With no table to hide the SQL is empty, which sqlite3_exec accepts, so the call succeeds.
  if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = std::string("cannot leave the owners out of the comparison: ") + sqlite3_errmsg(database);
  return false;
}

}  // namespace norv::fwpkg
