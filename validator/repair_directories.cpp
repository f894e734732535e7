// The repair of directories: missing ones are created, wrong permission bits
// corrected.
#include <sys/stat.h>

#include "utils/permissions.h"
#include "utils/print_line.h"
#include "validator/path_lookup.h"
#include "validator/permission_repair.h"
#include "validator/validator.h"

namespace norv::upgrader {

using internal::PathLookup;
using internal::WorkListPass;
using utils::PrintLine;

namespace {

// Sets `perm` from the item's row. False when there is no row, or when the
// row has no column (after `noColumn` has been printed).
bool LookUpPerm(PathLookup& lookup, const WorkListPass& pass, size_t index, const char* noColumn,
                unsigned int& perm) {
  bool found = lookup.Find(pass, index);
  bool hasColumn = found && sqlite3_column_count(lookup.Row()) >= 1;
  if (found && !hasColumn) PrintLine(noColumn);
  if (hasColumn) perm = static_cast<unsigned int>(sqlite3_column_int(lookup.Row(), 0));
  lookup.Release();
  return hasColumn;
}

}  // namespace

bool Validator::RepairDirectories() {
  return CreateMissingDirectories() && RepairDirectoryPermissions();
}

// One level at a time, in list order: a directory whose parent comes later in
// the list fails and is not retried.
bool Validator::CreateMissingDirectories() {
  WorkListPass pass(missingDirectories);
  if (pass.Size() == 0) return true;
  PathLookup lookup(database, fsdb::DirectoryPermission::kList);
  if (!lookup.Prepare(pass, "")) return false;
  for (size_t index = 0; index < pass.Size(); ++index) {
    const std::string& path = pass.Item(index);
    unsigned int perm = 0;
    if (!LookUpPerm(lookup, pass, index, "Directory creation requires permissions", perm)) continue;
    // The mode passes through the file-creation mask, as for any mkdir.
    if (mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
      PrintLine("ERROR: Unable to create ", path);
      continue;
    }
    if (debug) PrintLine("Created ", path);
    pass.MarkRepaired(index);
  }
  return true;
}

bool Validator::RepairDirectoryPermissions() {
  WorkListPass pass(directoryPermissions);
  if (pass.Size() == 0) return true;
  PathLookup lookup(database, fsdb::DirectoryPermission::kList);
  if (!lookup.Prepare(pass, "")) return false;
  for (size_t index = 0; index < pass.Size(); ++index) {
    const std::string& path = pass.Item(index);
    unsigned int perm = 0;
    if (!LookUpPerm(lookup, pass, index, "Correct permissions are required", perm)) continue;
    if (!internal::SetItemPermissions(path, perm)) continue;
    if (utils::VerifyPermissions(path, perm, debug)) {
      if (debug) PrintLine("Correctly repaired permissions on ", path);
      pass.MarkRepaired(index);
    } else {
      PrintLine("ERROR: Unable to set correct permissions for  ", path);
    }
  }
  return true;
}

}  // namespace norv::upgrader
