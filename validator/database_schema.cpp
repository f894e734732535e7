#include "validator/database_schema.h"

#include <algorithm>
#include <vector>

namespace norv::upgrader::fsdb {

namespace {

std::vector<Column> ColumnsOf(const Table& table, Owners owners) {
  std::vector<Column> columns(table.columns, table.columns + table.count);
  if (owners == Owners::kWith) {
    columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(table.ownerAt),
                   std::begin(kOwnerColumns), std::end(kOwnerColumns));
  }
  return columns;
}

}  // namespace

std::string CreateTable(const Table& table, Constraint constraint, size_t columns, Owners owners) {
  const std::vector<Column> all = ColumnsOf(table, owners);
  std::string sql = std::string("CREATE TABLE ") + table.name + " (";
  for (size_t i = 0; i < std::min(columns, all.size()); ++i) {
    if (i > 0) sql += ", ";
    sql += std::string(all[i].name) + " " + all[i].type;
    if (constraint == Constraint::kNotNull) sql += " NOT NULL";
  }
  return sql + ");";
}

std::string CreateTables(Constraint constraint, Owners owners) {
  std::string sql;
  for (const Table* table : kTables) sql += CreateTable(*table, constraint, SIZE_MAX, owners);
  return sql;
}

std::string ColumnNames(const Table& table, Owners owners) {
  std::string names;
  for (const Column& column : ColumnsOf(table, owners)) {
    if (!names.empty()) names += ", ";
    names += column.name;
  }
  return names;
}

std::string InsertRow(const Table& table, Owners owners) {
  std::string values;
  for (const Column& column : ColumnsOf(table, owners)) {
    values += std::string(values.empty() ? ":" : ", :") + column.name;
  }
  return std::string("INSERT INTO ") + table.name + " (" + ColumnNames(table, owners) +
         ") VALUES (" + values + ");";
}

std::string SelectOwners(const char* table) {
  return std::string("SELECT ") + kOwnerColumns[0].name + ", " + kOwnerColumns[1].name + " FROM " +
         table + ";";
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
