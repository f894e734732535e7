// The repair of directories: missing ones are created, wrong permission bits
// corrected.
#include <sys/stat.h>

#include "utils/print_line.h"
#include "validator/database_schema.h"
#include "validator/owner_columns.h"
#include "validator/path_lookup.h"
#include "validator/permission_repair.h"
#include "validator/validator.h"

namespace norv::upgrader {

using internal::RepairListedItems;
using internal::RowRead;
using utils::PrintLine;

namespace {

using Row = fsdb::DirectoryPermission;

unsigned int Perm(sqlite3_stmt* row) {
  return static_cast<unsigned int>(sqlite3_column_int(row, Row::kPerm));
}

utils::FileAttributes Wanted(const internal::ReadColumns& columns, sqlite3_stmt* row) {
  return internal::RowAttributes(columns, row, Row::kPerm, Row::kUid, Row::kGid);
}

}  // namespace

bool Validator::RepairDirectories() {
  return CreateMissingDirectories() && RepairDirectoryPermissions();
}

// One level at a time, in list order: a directory whose parent comes later in
// the list fails and is not retried.
bool Validator::CreateMissingDirectories() {
  const internal::ReadColumns columns = internal::ColumnsToRead<Row>(database);
  const RowRead read{*columns.list, "Directory creation requires permissions"};
  return RepairListedItems(database, missingDirectories, "", read,
                           [this, &columns](const std::string& path, sqlite3_stmt* row) {
    if (mkdir(path.c_str(), static_cast<mode_t>(Perm(row))) != 0) {
      PrintLine("ERROR: Unable to create ", path);
      return false;
    }
    // mkdir takes the file-creation mask off the mode, and a new directory
    // is the creator's or takes a set-group-id parent's group: the owner the
    // row records and the listed mode are set afterwards, and the directory
    // counts as made only once it has them.
    return internal::RepairItemPermissions(path, Wanted(columns, row), debug, "Created ",
                                           "ERROR: Unable to set correct permissions for  ");
  });
}

bool Validator::RepairDirectoryPermissions() {
  const internal::ReadColumns columns = internal::ColumnsToRead<Row>(database);
  const RowRead read{*columns.list, "Correct permissions are required"};
  return RepairListedItems(database, directoryPermissions, "", read,
                           [this, &columns](const std::string& path, sqlite3_stmt* row) {
    return internal::RepairItemPermissions(path, Wanted(columns, row), debug,
                                           "Correctly repaired permissions on ",
                                           "ERROR: Unable to set correct permissions for  ");
  });
}

}  // namespace norv::upgrader
