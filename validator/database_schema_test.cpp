/*
 * Checks the schema's column lists and generated SQL against the table definitions and against
 * SQLite itself. The two arrays of lists drive the loops, so a list is covered only once it is
 * entered here. Exact text is compared where wording or column order matters; otherwise an
 * in-memory database compiles the statements, and only the table creation is really run.
 */
#include "validator/database_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

namespace norv::upgrader::fsdb {
namespace {

const ColumnList kEveryList[] = {
    DirectoryRows::kList,        FileRows::kList,        LinkRows::kList,    FilePlanRows::kList,
    DirectoryPermission::kList, FilePermission::kList, FileContent::kList, LinkTarget::kList,
    FileBlob::kList,
};

// Each list with its owned form.
const std::pair<ColumnList, ColumnList> kOwnedLists[] = {
    {DirectoryRows::kList, DirectoryRows::kOwnedList},
    {FileRows::kList, FileRows::kOwnedList},
    {LinkRows::kList, LinkRows::kOwnedList},
    {FilePlanRows::kList, FilePlanRows::kOwnedList},
    {DirectoryPermission::kList, DirectoryPermission::kOwnedList},
    {FilePermission::kList, FilePermission::kOwnedList},
    {FileContent::kList, FileContent::kOwnedList},
    {LinkTarget::kList, LinkTarget::kOwnedList},
};

// An unknown name gives null, which the caller has to rule out before using the table.
const Table* TableNamed(const std::string& name) {
  for (const Table* table : kTables) {
    if (name == table->name) return table;
  }
  return nullptr;
}

bool HasColumn(const Table& table, const std::string& name) {
  for (size_t i = 0; i < table.count; ++i) {
    if (name == table.columns[i].name) return true;
  }
  return false;
}

TEST(DatabaseSchema, EveryColumnListNamesAsManyColumnsOfItsTableAsItCounts) {
  for (const ColumnList& list : kEveryList) {
    const Table* table = TableNamed(list.table);
    // ASSERT, as the loop below dereferences the table; a failure ends the whole test, so later
    // lists go unchecked.
    ASSERT_NE(table, nullptr) << list.table;
    std::istringstream names(list.columns);
    int count = 0;
    // std::ws drops the blank after a comma: "path, perm" yields "path" and "perm", and count ends
    // at 2.
    for (std::string name; std::getline(names >> std::ws, name, ',');) {
      EXPECT_TRUE(HasColumn(*table, name)) << list.table << "." << name;
      ++count;
    }
    EXPECT_EQ(count, list.count) << list.columns;
  }
}

// The owner columns follow the others, so every column keeps its index.
TEST(DatabaseSchema, AnOwnedListIsItsListWithTheOwnerColumns) {
  for (const auto& [list, owned] : kOwnedLists) {
    EXPECT_STREQ(owned.table, list.table);
    EXPECT_EQ(std::string(owned.columns), std::string(list.columns) + ", uid, gid");
  }
}

// Compiling makes SQLite resolve the table and column names, and parameters need no values since
// nothing is stepped. After a failed prepare the statement is null and finalizing it does nothing,
// so sqlite3_errmsg still describes the failure for the caller.
bool Prepares(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
  sqlite3_finalize(statement);
  return ok;
}

TEST(DatabaseSchema, TheTablesTakeEveryInsertAndAnswerEverySelect) {
  for (Owners owners : {Owners::kWithout, Owners::kWith}) {
    for (Constraint constraint : {Constraint::kNone, Constraint::kNotNull}) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
      // Run, not just prepared: the statements below compile only against tables that exist. Each
      // combination starts from its own empty database.
      ASSERT_EQ(sqlite3_exec(db, CreateTables(constraint, owners).c_str(), nullptr, nullptr, nullptr),
                SQLITE_OK);
      std::vector<std::string> statements;
      for (const Table* table : kTables) statements.push_back(InsertRow(*table, owners));
      for (const Table* table : kTables) statements.push_back(IndexOnPath(*table));
      for (const ColumnList& list : kEveryList) statements.push_back(Select(list, "path = ?"));
      for (const std::string& sql : statements) {
        EXPECT_TRUE(Prepares(db, sql)) << sql << ": " << sqlite3_errmsg(db);
      }
      // The owned lists and the owner probe answer only where the columns are.
      bool owned = owners == Owners::kWith;
      for (const auto& pair : kOwnedLists) {
        // Equality with `owned` tests both ways: without the owner columns the prepare has to
        // fail, with them it has to succeed.
        EXPECT_EQ(Prepares(db, Select(pair.second, "path = ?")), owned) << pair.second.columns;
      }
      for (const Table* table : kTables) {
        EXPECT_EQ(Prepares(db, SelectOwners(table->name)), owned) << table->name;
      }
      sqlite3_close(db);
    }
  }
}

// Before the blob: reading a row's owner never reads its content's pages.
TEST(DatabaseSchema, OwnerColumnsStandBeforeTheBlob) {
  // SIZE_MAX cuts no column off. A table without a blob, such as links below, gets uid and gid
  // last.
  EXPECT_EQ(CreateTable(kFiles, Constraint::kNone, SIZE_MAX, Owners::kWith),
            "CREATE TABLE files (path TEXT, perm INTEGER, sha1sum TEXT, size INTEGER, uid INTEGER, "
            "gid INTEGER, file BLOB);");
  EXPECT_EQ(InsertRow(kLinks, Owners::kWith),
            "INSERT INTO links (path, target, uid, gid) VALUES (:path, :target, :uid, :gid);");
  EXPECT_EQ(ColumnNames(kDirs, Owners::kWith), "path, perm, uid, gid");
  EXPECT_EQ(ColumnNames(kDirs), "path, perm");
}

TEST(DatabaseSchema, ACutTableKeepsItsFirstColumns) {
  // A limit of 3 drops size and file.
  EXPECT_EQ(CreateTable(kFiles, Constraint::kNone, 3),
            "CREATE TABLE files (path TEXT, perm INTEGER, sha1sum TEXT);");
  EXPECT_EQ(CreateTable(kDirs, Constraint::kNotNull), "CREATE TABLE dirs (path TEXT NOT NULL, perm INTEGER NOT NULL);");
}

}  // namespace
}  // namespace norv::upgrader::fsdb
