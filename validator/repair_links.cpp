// The repair of symbolic links: missing or wrong links are (re)created.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "utils/file_types.h"
#include "validator/database_schema.h"
#include "validator/log.h"
#include "validator/path_lookup.h"
#include "validator/sql_text.h"
#include "validator/staging_journal.h"
#include "validator/validator.h"

namespace norv::upgrader {

namespace {

// A wrong link is replaced by renaming a new link over it, so the path never
// stands without a link (a library's name, say) while it is recreated.
bool ReplaceLink(internal::StagingJournal& journal, const std::string& path,
                 const std::string& target) {
  // symlink never replaces what has the name already.
  std::string temporary = journal.CreateTemporary(
      path, [&](const std::string& name) { return symlink(target.c_str(), name.c_str()) == 0; });
  if (temporary.empty()) return false;
  if (rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

}  // namespace

bool Validator::RepairLinks(const std::string& prefix) {
  using Row = fsdb::LinkTarget;
  internal::StagingJournal journal;
  auto repair = [this, &journal](const std::string& path, sqlite3_stmt* row) {
    std::string target = internal::ColumnText(row, Row::kTarget);
    bool created;
    if (utils::LinkExists(path, debug)) {
      if (debug) log::Log(LOG_DEBUG, "Must remove before recreating %s\n", path.c_str());
      created = ReplaceLink(journal, path, target);
    } else {
      // Anything else at the path (a file, a directory) is left alone and
      // makes symlink fail.
      created = symlink(target.c_str(), path.c_str()) == 0;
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
  bool walked = internal::RepairListedItems(database, linksToCreate, prefix, internal::RowRead{Row::kList},
                                            repair);
  if (!journal.End()) ++journalsKept;
  return walked;
}

bool Validator::RepairLinks() {
  return RepairLinks(std::string());
}

}  // namespace norv::upgrader
