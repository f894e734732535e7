#include "fwpkg/plan_failures.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "utils/path_names.h"
#include "utils/permissions.h"
#include "validator/database_schema.h"
#include "validator/decompress.h"
#include "validator/path_lookup.h"
#include "validator/sql_text.h"

namespace norv::fwpkg {

namespace {

// Decodes the content of each file to rewrite as treecheck's repair takes
// it, by the path's first row, and hashes it.
void CheckContents(sqlite3* database, const upgrader::Validator& validator, TreePlan* plan) {
  using Content = upgrader::fsdb::FileContent;
  namespace internal = upgrader::internal;
  std::vector<std::string> paths = validator.FilesToReplace();
  if (paths.empty()) return;
  internal::WorkListPass pass(paths);
  internal::PathLookup lookup(database, Content::kList);
  if (!lookup.Prepare(pass, "")) {
    plan->contentError = sqlite3_errmsg(database);
    return;
  }
  std::unordered_map<std::string, std::pair<ContentCheck, int>> checked;
  internal::XzDecoder decoder;
  internal::WalkListedRows(lookup, pass, "", internal::RowRead{Content::kList},
                           [&](size_t index, sqlite3_stmt* row) {
    if (checked.count(pass.Item(index)) != 0) return false;
    const std::string sha1sum = internal::ColumnText(row, Content::kSha1sum);
    const void* blob = sqlite3_column_blob(row, Content::kBlob);
    const int length = sqlite3_column_bytes(row, Content::kBlob);
    int code = 0;
    uint64_t decoded = 0;
    internal::Sha1Digest digest;
    std::pair<ContentCheck, int> result{ContentCheck::kVerifies, 0};
    if (decoder.Decode(static_cast<const uint8_t*>(blob), static_cast<uint32_t>(length), code,
                       decoded, digest) != internal::DecodeResult::kComplete) {
      result = {ContentCheck::kNotDecoded, code};
    } else if (digest.HexText() != sha1sum) {
      result = {ContentCheck::kDigestDiffers, 0};
    }
    checked.emplace(pass.Item(index), result);
    return false;
  });
  for (FileToRewrite& file : plan->files) {
    auto found = checked.find(file.path);
    if (found == checked.end()) continue;
    file.content = found->second.first;
    file.decodeError = found->second.second;
  }
}

// A link to a directory at a file's path that listed directories need is
// never replaced by the file.
void CheckLinksToListedDirectories(const upgrader::Validator& validator, TreePlan* plan) {
  for (FileToRewrite& file : plan->files) {
    file.linkToListedDirectories = validator.DirectoryLinksFound().StandsForListedDirectories(file.path);
  }
}

// False only when the directory is certainly not there: what cannot be
// looked at here (by a user other than root) may be there on the board.
bool MayBeADirectory(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

// mkdir makes one level, in list order, and nothing where something
// stands: a directory whose parent is not there when its turn comes stays
// missing.
void CheckDirectoriesMakeable(TreePlan* plan) {
  std::set<std::string> made;
  for (DirectoryToCreate& directory : plan->directories) {
    const std::string path = upgrader::internal::FoldedPath(directory.path);
    const std::string parent = upgrader::paths::DirectoryOf(path);
    const bool free = directory.present == PresentKind::kMissing ||
                      directory.present == PresentKind::kUnreachable;
    directory.makeable = free && (made.count(parent) != 0 || MayBeADirectory(parent));
    if (directory.makeable) made.insert(path);
  }
}

// What treecheck sets and then checks: bits that no check accepts leave
// the item listed.
void CheckModes(TreePlan* plan) {
  for (DirectoryToCreate& directory : plan->directories) {
    directory.modeVerifies = upgrader::utils::ModeCanVerify(directory.perm);
  }
  for (FileToRewrite& file : plan->files) file.modeVerifies = upgrader::utils::ModeCanVerify(file.perm);
  for (ModeToCorrect& mode : plan->modes) mode.modeVerifies = upgrader::utils::ModeCanVerify(mode.perm);
}

bool Below(const std::string& path, const std::string& link) {
  const std::string folded = upgrader::internal::FoldedPath(path);
  return folded == link || folded.compare(0, link.size() + 1, link + "/") == 0;
}

void FindLinksLeftAlone(const upgrader::Validator& validator, TreePlan* plan) {
  for (const upgrader::internal::HeldLink& link : validator.HeldLinks()) {
    LinkLeftAlone left{link, {}};
    for (const std::string& row : validator.HeldItems()) {
      if (Below(row, link.path)) left.rows.push_back(row);
    }
    plan->linksLeftAlone.push_back(std::move(left));
  }
}

// Every row after the first of its path, table by table, in stored order.
void FindDuplicates(sqlite3* database, TreePlan* plan) {
  for (const upgrader::fsdb::Table* table : upgrader::fsdb::kTables) {
    const std::string query = std::string("SELECT path FROM ") + table->name + ";";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      continue;
    }
    std::map<std::string, uint32_t> seen;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      if (!upgrader::internal::AbsolutePathColumn(statement, 0)) continue;
      const std::string path = upgrader::internal::ColumnText(statement, 0);
      uint32_t occurrence = ++seen[path];
      if (occurrence > 1) plan->duplicates.push_back({table->name, path, occurrence});
    }
    sqlite3_finalize(statement);
  }
}

}  // namespace

void ForeseeFailures(sqlite3* database, const upgrader::Validator& validator, TreePlan* plan) {
  plan->ignoredRows = validator.PathsNotAbsolute();
  FindLinksLeftAlone(validator, plan);
  CheckContents(database, validator, plan);
  CheckLinksToListedDirectories(validator, plan);
  CheckDirectoriesMakeable(plan);
  CheckModes(plan);
  FindDuplicates(database, plan);
}

int TreePlan::TreecheckStatus() const {
  if (!GoesThrough() || ignoredRows != 0 || !linksLeftAlone.empty() || !contentError.empty()) {
    return 1;
  }
  for (const FileToRewrite& file : files) {
    if (file.content != ContentCheck::kVerifies || !file.modeVerifies || file.linkToListedDirectories) {
      return 1;
    }
  }
  for (const DirectoryToCreate& directory : directories) {
    if (!directory.makeable || !directory.modeVerifies) return 1;
  }
  for (const ModeToCorrect& mode : modes) {
    if (!mode.modeVerifies) return 1;
  }
  for (const LinkToReplace& link : links) {
    if (!link.replaced) return 1;
  }
  return 0;
}

}  // namespace norv::fwpkg
