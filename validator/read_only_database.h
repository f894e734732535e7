// A filesystem database opened only to be read. It is opened read-only and
// immutable: SQLite takes no lock and never looks for a rollback journal, a
// WAL or a shared-memory file beside it, so it never plays one back, reads
// one, creates one, or deletes a file that a journal names. Whoever can write
// the directory (another user of /tmp) cannot change what is read that way.
#ifndef NORV_UPGRADER_VALIDATOR_READ_ONLY_DATABASE_H
#define NORV_UPGRADER_VALIDATOR_READ_ONLY_DATABASE_H

#include <string>

struct sqlite3;

namespace norv::upgrader::fsdb {

// "file:" and the path with every byte escaped ("%HH") that is not a letter,
// a digit, '/', '-', '.', '_' or '~', then "?immutable=1". An absolute path
// gets an empty authority ("file:///tmp/x"), so that one beginning with "//"
// stays a path.
std::string ImmutableUri(const std::string& path);

// sqlite3_open_v2 of ImmutableUri(path) with SQLITE_OPEN_READONLY |
// SQLITE_OPEN_URI; SQLite's result. *database is set as sqlite3_open_v2 sets
// it: a handle to close, even after a failure, unless it is null.
int OpenImmutable(const std::string& path, sqlite3** database);

}  // namespace norv::upgrader::fsdb

#endif
