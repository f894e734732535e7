// Reading owners from the filesystem database: whether a table has the
// owner columns, and the owner that a row records.
#ifndef NORV_UPGRADER_VALIDATOR_OWNER_COLUMNS_H
#define NORV_UPGRADER_VALIDATOR_OWNER_COLUMNS_H

#include <sqlite3.h>

#include "utils/permissions.h"
#include "validator/database_schema.h"

namespace norv::upgrader::internal {

// True when `table` has both owner columns; a table that lacks them (or
// cannot be read at all) records no owners.
bool HasOwnerColumns(sqlite3* database, const char* table);

// The columns a reader takes of its table: the owned form of its list
// where the table records owners.
struct ReadColumns {
  const fsdb::ColumnList* list;
  bool owners;
};

template <typename Rows>
ReadColumns ColumnsToRead(sqlite3* database) {
  bool owners = HasOwnerColumns(database, Rows::kList.table);
  return ReadColumns{owners ? &Rows::kOwnedList : &Rows::kList, owners};
}

// The owner a row read with `columns` records: an id whose column holds an
// integer from 0 to fsdb::kMaxOwnerId; nothing without owner columns.
utils::Owner RowOwner(const ReadColumns& columns, sqlite3_stmt* row, int uidColumn, int gidColumn);
// The mode in `permColumn` with that owner. A table that records owners
// records whole modes (fwpkg fsdb writes both), so its modes are compared
// with all twelve permission bits.
utils::FileAttributes RowAttributes(const ReadColumns& columns, sqlite3_stmt* row, int permColumn,
                                    int uidColumn, int gidColumn);

}  // namespace norv::upgrader::internal

#endif
