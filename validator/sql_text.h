// Reading the rows of the filesystem database: NULL counts as an empty text
// everywhere, and a row short of columns is reported in one way.
#ifndef NORV_UPGRADER_VALIDATOR_SQL_TEXT_H
#define NORV_UPGRADER_VALIDATOR_SQL_TEXT_H

#include <sqlite3.h>
#include <syslog.h>

#include <string>

#include "validator/log.h"

namespace norv::upgrader::internal {

inline std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

inline void NotEnoughColumns() {
  log::Log(LOG_DEBUG, "Not enough columns returned\n");
}

}  // namespace norv::upgrader::internal

#endif
