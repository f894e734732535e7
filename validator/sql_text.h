// Reading the rows of the filesystem database: NULL counts as an empty text
// everywhere, and a row short of columns is reported in one way.
#ifndef NORV_UPGRADER_VALIDATOR_SQL_TEXT_H
#define NORV_UPGRADER_VALIDATOR_SQL_TEXT_H

#include <sqlite3.h>
#include <syslog.h>

#include <cstring>
#include <string>

#include "validator/log.h"

namespace norv::upgrader::internal {

inline std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// True when the column is a text that begins with "/" and holds no NUL
// byte. Any other path (NULL, a number, a blob, a relative text such as
// "etc/passwd") would name something relative to the working directory, or
// something else than the row says, so such a row is never acted on.
inline bool AbsolutePathColumn(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) return false;
  const unsigned char* text = sqlite3_column_text(row, column);
  int bytes = sqlite3_column_bytes(row, column);
  return text != nullptr && bytes > 0 && text[0] == '/' &&
         std::memchr(text, '\0', static_cast<size_t>(bytes)) == nullptr;
}

inline void NotEnoughColumns() {
  log::Log(LOG_DEBUG, "Not enough columns returned\n");
}

}  // namespace norv::upgrader::internal

#endif
