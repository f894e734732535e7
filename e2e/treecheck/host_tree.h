// Test-only: trees of real files on the host, read into memory, copied, and
// described in a filesystem database whose paths lie under a board prefix.
#ifndef NORV_E2E_TREECHECK_HOST_TREE_H
#define NORV_E2E_TREECHECK_HOST_TREE_H

#include <string>
#include <vector>

#include "e2e/treecheck/tree_compare.h"
#include "validator/test_support.h"

namespace norv::treecheck_e2e {

enum class EntryKind { Directory, File, Link };

struct TreeEntry {
  EntryKind kind = EntryKind::File;
  std::string relative;  // path below the tree's root, e.g. "Europe/Paris"
  unsigned perm = 0;     // st_mode & 0777 (directories and files)
  std::string content;   // files
  std::string target;    // links
};

// Every directory, file and link below `root`, directories before their
// contents and the names of a directory in byte order. False, with `error`,
// when something cannot be read or is a special file.
bool ListTree(const std::string& root, std::vector<TreeEntry>& entries, std::string& error);

// Copies the tree at `from` to the new path `to`: types, modes and link
// targets are kept.
bool CopyTree(const std::string& from, const std::string& to, std::string& error);

// Makes the entries below the existing directory `root`, in the list's
// order (directories before their contents): types, exact modes, contents
// and link targets.
bool MakeTree(const std::string& root, const std::vector<TreeEntry>& entries, std::string& error);

// Adds a row for the directory `prefix` itself (with `rootPerm`) and one for
// every entry, at `prefix` + "/" + its relative path, in the list's order.
void AddTree(validatortest::FsDatabase& database, const std::string& prefix, unsigned rootPerm,
             const std::vector<TreeEntry>& entries);

// The rows a database of the entries holds, without the prefix's own row:
// every entry at `prefix` + "/" + its relative path, with the SHA-1 and size
// of each file's content.
DatabaseRows RowsOf(const std::vector<TreeEntry>& entries, const std::string& prefix);

size_t CountKind(const std::vector<TreeEntry>& entries, EntryKind kind);

// The entry's state as tree_state.h writes it; without its mode (any mode
// passes) when `withMode` is false, except for links, which have none.
std::string StateOf(const TreeEntry& entry, bool withMode);

}  // namespace norv::treecheck_e2e

#endif
