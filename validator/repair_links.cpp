// The repair of symbolic links: missing or wrong links are (re)created.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "utils/file_types.h"
#include "utils/permissions.h"
#include "validator/database_schema.h"
#include "validator/log.h"
#include "validator/owner_columns.h"
#include "validator/path_lookup.h"
#include "validator/sql_text.h"
#include "validator/staging_journal.h"
#include "validator/validator.h"

namespace norv::upgrader {

namespace {

// What stands at the path replaced by a new link renamed over it, so the
// path never stands without an entry (a library's name, say) while the link
// is made. The new link has its owner before it takes the name.
bool ReplaceWithLink(internal::StagingJournal& journal, const std::string& path,
                     const std::string& target, const utils::Owner& owner) {
  // symlink never replaces what has the name already.
  std::string temporary = journal.CreateTemporary(
      path, [&](const std::string& name) { return symlink(target.c_str(), name.c_str()) == 0; });
  if (temporary.empty()) return false;
  if (utils::SetLinkOwner(temporary, owner) && rename(temporary.c_str(), path.c_str()) == 0) {
    return true;
  }
  unlink(temporary.c_str());
  return false;
}

enum class Standing { kNothing, kReplaceable, kDirectory, kOther };

// A link or a regular file at the path is replaced; a directory (with
// whatever it holds) and a device, FIFO or socket are left alone.
Standing WhatStands(const std::string& path, bool isLink) {
  if (isLink) return Standing::kReplaceable;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Standing::kNothing;
  if (S_ISREG(st.st_mode)) return Standing::kReplaceable;
  return S_ISDIR(st.st_mode) ? Standing::kDirectory : Standing::kOther;
}

}  // namespace

bool Validator::RepairLinks(const std::string& prefix) {
  using Row = fsdb::LinkTarget;
  const internal::ReadColumns columns = internal::ColumnsToRead<Row>(database);
  internal::StagingJournal journal;
  auto repair = [this, &journal, &columns](const std::string& path, sqlite3_stmt* row) {
    std::string target = internal::ColumnText(row, Row::kTarget);
    utils::Owner owner = internal::RowOwner(columns, row, Row::kUid, Row::kGid);
    // A link this loop made may since lead the path onto a held link.
    if (directoryLinks.Holds(path)) {
      log::Log(LOG_ERR, "Unable to create link %s: it leads through a held link\n", path.c_str());
      return false;
    }
    bool isLink = utils::LinkExists(path, debug);
    Standing standing = WhatStands(path, isLink);
    if (standing == Standing::kDirectory) {
      log::Log(LOG_ERR, "Unable to create link %s: a directory stands there\n", path.c_str());
      return false;
    }
    bool created;
    if (standing == Standing::kReplaceable) {
      if (debug) log::Log(LOG_DEBUG, "Must remove before recreating %s\n", path.c_str());
      created = ReplaceWithLink(journal, path, target, owner);
    } else {
      // Anything else at the path (a device, a FIFO) makes symlink fail.
      created = symlink(target.c_str(), path.c_str()) == 0 && utils::SetLinkOwner(path, owner);
    }
    if (!created) {
      log::Log(LOG_DEBUG, "ERROR: Unable to create %s\n", path.c_str());
      return false;
    }
    if (debug) {
      log::Log(LOG_DEBUG, "Successfully linked %s to %s\n", path.c_str(), target.c_str());
    }
    return true;
  };
  bool walked =
      internal::RepairListedItems(database, linksToCreate, prefix, internal::RowRead{*columns.list}, repair);
  if (!journal.End()) ++journalsKept;
  return walked;
}

bool Validator::RepairLinks() {
  return RepairLinks(std::string());
}

}  // namespace norv::upgrader
