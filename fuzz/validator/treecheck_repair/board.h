// The board a database is tried on: the rows of an optional table
// board (kind, path, value), which treecheck never reads, made in rowid
// order in the scratch root before the first run:
//   'dir'     a directory, value its mode
//   'file'    a regular file of mode 0644, value its content
//   'link'    a symbolic link, value its target
//   'sparse'  a regular file that holds nothing and is value bytes long
// Missing parents are made with mode 0755. An entry whose path is not an
// absolute text, is taken already, or lies in what the target keeps for
// itself is passed over.
#ifndef NORV_FUZZ_VALIDATOR_TREECHECK_REPAIR_BOARD_H
#define NORV_FUZZ_VALIDATOR_TREECHECK_REPAIR_BOARD_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace norv::fuzz::treecheck {

struct BoardEntry {
  std::string kind;
  std::string path;
  std::string value;  // a content or a target
  int64_t number = 0;  // a mode or a size
};

// Nothing when the database has no board table.
std::vector<BoardEntry> ReadBoard(const std::string& database);

// Makes the entries; `reserved` tells the paths to pass over, and where no
// link may lead. Returns every path made, parents included, as Resolved
// gives them.
std::set<std::string> MakeBoard(const std::vector<BoardEntry>& entries,
                                const std::function<bool(const std::string&)>& reserved);

}  // namespace norv::fuzz::treecheck

#endif
