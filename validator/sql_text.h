// Reading text columns: NULL counts as an empty text everywhere.
#ifndef NORV_UPGRADER_VALIDATOR_SQL_TEXT_H
#define NORV_UPGRADER_VALIDATOR_SQL_TEXT_H

#include <sqlite3.h>

#include <string>

namespace norv::upgrader::internal {

inline std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

}  // namespace norv::upgrader::internal

#endif
