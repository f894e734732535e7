/*
 * Builds SQL text for the filesystem database by joining names from the schema's constant tables
 * and column lists. Names and conditions go in unquoted, so they must already be valid SQL, while
 * row values stay as ? placeholders to bind. Each statement ends with a semicolon, which lets
 * CreateTables join several into one string.
 */
#include "validator/database_schema.h"

#include <algorithm>

namespace norv::upgrader::fsdb {

std::string CreateTable(const Table& table, Constraint constraint, size_t columns) {
  std::string sql = std::string("CREATE TABLE ") + table.name + " (";
  // The smaller count wins, so the default SIZE_MAX gives the whole table.
  for (size_t i = 0; i < std::min(columns, table.count); ++i) {
    if (i > 0) sql += ", ";
    sql += std::string(table.columns[i].name) + " " + table.columns[i].type;
    if (constraint == Constraint::kNotNull) sql += " NOT NULL";
  }
  return sql + ");";
}

std::string CreateTables(Constraint constraint) {
  std::string sql;
  for (const Table* table : kTables) sql += CreateTable(*table, constraint);
  return sql;
}

std::string ColumnNames(const Table& table) {
  std::string names;
  for (size_t i = 0; i < table.count; ++i) {
    if (i > 0) names += ", ";
    names += table.columns[i].name;
  }
  return names;
}

std::string InsertRow(const Table& table) {
  std::string values;
  // One placeholder per name in ColumnNames: two columns give "?, ?".
  for (size_t i = 0; i < table.count; ++i) values += i > 0 ? ", ?" : "?";
  return std::string("INSERT INTO ") + table.name + " (" + ColumnNames(table) + ") VALUES (" + values +
         ");";
}

std::string IndexOnPath(const Table& table) {
  return std::string("CREATE INDEX ") + table.name + "_path ON " + table.name + "(path);";
}

std::string Select(const ColumnList& list) {
  return std::string("SELECT ") + list.columns + " FROM " + list.table + ";";
}

std::string Select(const ColumnList& list, const char* condition) {
  return std::string("SELECT ") + list.columns + " FROM " + list.table + " WHERE " + condition + ";";
}

}  // namespace norv::upgrader::fsdb
