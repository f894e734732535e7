// The filesystem database that fwpkg plan compares a tree with: a database
// file as it is, or the one a package carries, taken from the package once
// the installer's reader has verified it.
#ifndef NORV_FWPKG_PLAN_DATABASE_H
#define NORV_FWPKG_PLAN_DATABASE_H

#include <cstdint>
#include <string>

#include "fwpkg/scratch_space.h"

struct sqlite3;

namespace norv::fwpkg {

// Sets *databasePath to `input` when it is a database, or to a copy of the
// database entry of the package `input`, unpacked into `scratch`.
bool LocateDatabase(const std::string& input, ScratchSpace* scratch, std::string* databasePath,
                    std::string* error);

// Opens the database read-only as an immutable file: no lock and no
// journal is looked for, so it keeps working once the process no longer
// sees the file's directory. `name` is used in messages.
bool OpenImmutableDatabase(const std::string& path, const std::string& name, sqlite3** database,
                           std::string* error);

// The sum of the sizes in the files table; 0 when it cannot be read.
uint64_t ContentBytes(const std::string& path);

}  // namespace norv::fwpkg

#endif
