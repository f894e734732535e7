/*
 * Checks that the column lists and the table definitions agree, first by comparing names and
 * counts, then by letting an in-memory SQLite database prepare the generated statements. The exact
 * CREATE TABLE text is compared separately.
 */
#include "validator/database_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

namespace norv::upgrader::fsdb {
namespace {

// FileRowids stays out: rowid is SQLite's implicit column and not in kFilesColumns, so HasColumn
// would reject it.
const ColumnList kEveryList[] = {
    DirectoryRows::kList,        FileRows::kList,        LinkRows::kList,    FilePlanRows::kList,
    DirectoryPermission::kList, FilePermission::kList, FileContent::kList, LinkTarget::kList,
    FileBlob::kList,
};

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
    ASSERT_NE(table, nullptr) << list.table;
    std::istringstream names(list.columns);
    int count = 0;
    // std::ws drops the space after a comma, so "path, perm" yields "path" and "perm"; at the end
    // of the text the read fails and ends the loop.
    for (std::string name; std::getline(names >> std::ws, name, ',');) {
      EXPECT_TRUE(HasColumn(*table, name)) << list.table << "." << name;
      ++count;
    }
    EXPECT_EQ(count, list.count) << list.columns;
  }
}

TEST(DatabaseSchema, TheTablesTakeEveryInsertAndAnswerEverySelect) {
  for (Constraint constraint : {Constraint::kNone, Constraint::kNotNull}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, CreateTables(constraint).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> statements;
    for (const Table* table : kTables) statements.push_back(InsertRow(*table));
    for (const Table* table : kTables) statements.push_back(IndexOnPath(*table));
    for (const ColumnList& list : kEveryList) statements.push_back(Select(list, "path = ?"));
    for (const std::string& sql : statements) {
      sqlite3_stmt* statement = nullptr;
      // Preparing is enough, since SQLite resolves table and column names there; nothing is
      // stepped, so the placeholders need no values.
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
          << sql << ": " << sqlite3_errmsg(db);
      // After a failed prepare the pointer is null, which finalize accepts.
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
  }
}

TEST(DatabaseSchema, ACutTableKeepsItsFirstColumns) {
  // Three columns drop size and file from the end.
  EXPECT_EQ(CreateTable(kFiles, Constraint::kNone, 3),
            "CREATE TABLE files (path TEXT, perm INTEGER, sha1sum TEXT);");
  EXPECT_EQ(CreateTable(kDirs, Constraint::kNotNull), "CREATE TABLE dirs (path TEXT NOT NULL, perm INTEGER NOT NULL);");
}

}  // namespace
}  // namespace norv::upgrader::fsdb
