#include "validator/read_only_database.h"

#include <sqlite3.h>

#include <cstdio>

namespace norv::upgrader::fsdb {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string ImmutableUri(const std::string& path) {
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    if (Unreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri + "?immutable=1";
}

int OpenImmutable(const std::string& path, sqlite3** database) {
  *database = nullptr;
  return sqlite3_open_v2(ImmutableUri(path).c_str(), database, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                         nullptr);
}

}  // namespace norv::upgrader::fsdb
