// Test-only: the check of a tree copied back from the board against the rows
// of a filesystem database, row by row.
#ifndef NORV_E2E_TREECHECK_TREE_COMPARE_H
#define NORV_E2E_TREECHECK_TREE_COMPARE_H

#include <functional>
#include <string>
#include <vector>

#include "validator/test_support.h"

namespace norv::treecheck_e2e {

using validatortest::DatabaseRows;
using validatortest::DirRow;
using validatortest::FileRow;
using validatortest::LinkRow;
using validatortest::ReadRows;

// Where the board path of a row lies on the host (in a collected copy).
using HostPathOf = std::function<std::string(const std::string& boardPath)>;

// One line per row that the tree does not match: a directory that is no
// directory (links followed, as treecheck's own test does) or has other
// permission bits (all twelve); a file that is no regular file (a link does
// not count), has other bits or another SHA-1; a link that is no link or has
// another target; an entry without the owner its row records. Empty when
// every row matches.
std::vector<std::string> Mismatches(const DatabaseRows& rows, const HostPathOf& hostPath);

// Relative paths of every entry below a host directory, sorted.
std::vector<std::string> RelativePaths(const std::string& root);

}  // namespace norv::treecheck_e2e

#endif
