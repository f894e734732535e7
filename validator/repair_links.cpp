// The repair of symbolic links: missing or wrong links are (re)created.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "utils/file_types.h"
#include "validator/log.h"
#include "validator/path_lookup.h"
#include "validator/sql_text.h"
#include "validator/staging_journal.h"
#include "validator/validator.h"

namespace norv::upgrader {

using internal::AnySelected;
using internal::PathLookup;
using internal::Selected;
using internal::WorkListPass;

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
  WorkListPass pass(linksToCreate);
  if (!AnySelected(pass, prefix)) return true;
  PathLookup lookup(database, fsdb::LinkTarget::kList);
  if (!lookup.Prepare(pass, prefix)) return false;
  internal::StagingJournal journal;
  for (size_t index = 0; index < pass.Size(); ++index) {
    const std::string& path = pass.Item(index);
    if (!Selected(path, prefix)) continue;
    if (!lookup.Find(pass, index)) {
      lookup.Release();
      continue;
    }
    if (sqlite3_column_count(lookup.Row()) < 1) {
      lookup.Release();
      internal::NotEnoughColumns();
      return false;
    }
    std::string target = internal::ColumnText(lookup.Row(), 0);
    lookup.Release();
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
      continue;
    }
    if (debug) {
      log::Log(LOG_DEBUG, "Successfully linked %s to %s\n", path.c_str(), target.c_str());
    }
    pass.MarkRepaired(index);
  }
  return true;
}

bool Validator::RepairLinks() {
  return RepairLinks(std::string());
}

}  // namespace norv::upgrader
