#include "validator/owner_columns.h"

#include <string>

namespace norv::upgrader::internal {

namespace {

// The id in the column, or `none` for NULL, text, a real number or a value
// out of range (chown would take (uid_t)-1 for "leave it").
template <typename Id>
Id IdAt(sqlite3_stmt* row, int column, Id none) {
  if (sqlite3_column_type(row, column) != SQLITE_INTEGER) return none;
  sqlite3_int64 value = sqlite3_column_int64(row, column);
  return value >= 0 && value <= fsdb::kMaxOwnerId ? static_cast<Id>(value) : none;
}

}  // namespace

bool HasOwnerColumns(sqlite3* database, const char* table) {
  const std::string query = fsdb::SelectOwners(table);
  sqlite3_stmt* statement = nullptr;
  bool owned = sqlite3_prepare_v2(database, query.c_str(), -1, &statement, nullptr) == SQLITE_OK;
  sqlite3_finalize(statement);
  return owned;
}

utils::Owner RowOwner(const ReadColumns& columns, sqlite3_stmt* row, int uidColumn, int gidColumn) {
  utils::Owner owner;
  if (!columns.owners) return owner;
  owner.uid = IdAt(row, uidColumn, utils::Owner::kNoUid);
  owner.gid = IdAt(row, gidColumn, utils::Owner::kNoGid);
  return owner;
}

utils::FileAttributes RowAttributes(const ReadColumns& columns, sqlite3_stmt* row, int permColumn,
                                    int uidColumn, int gidColumn) {
  return utils::FileAttributes(static_cast<unsigned int>(sqlite3_column_int(row, permColumn)),
                               RowOwner(columns, row, uidColumn, gidColumn), columns.owners);
}

}  // namespace norv::upgrader::internal
