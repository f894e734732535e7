// Test-only: the checks of the emulated board's root filesystem after a power
// cut and after the upgrade that follows it. After the cut every path that
// the old or the new filesystem database lists, or that the package brings,
// is wholly in its old or its new state; every other path is as the old
// firmware had it; anything new is a staging file that the next run
// removes. After the next upgrade the tree is the new one, with no staging
// file and no journal left.
#ifndef NORV_EMUBOARD_CUT_CHECK_H
#define NORV_EMUBOARD_CUT_CHECK_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "emuboard/cut_records.h"
#include "validator/test_support.h"

namespace norv::emuboard {

// What is wrong with one path. The kinds: "missing", "empty", "short" and
// "mixed" (a file that is neither, longer than both), "mode" (a content of
// the old or the new state with bits of neither), "wrong" (another type or
// link target), "written" (a path outside what the databases and the
// package own, changed or new), "leftover" (a staging file no journal
// record names, or after the next upgrade any staging file or record).
struct Finding {
  std::string kind;
  std::string path;
  std::string detail;
};

struct CutExpectations {
  TreeListing old;  // the old firmware's tree, as the image holds it
  // The new state of every path the new database or the package owns (a
  // state without mode, tree_state.h, where the package keeps the old one),
  // with the size of a file.
  TreeListing updated;
  // What the run makes and removes again (the upgrade-started marker).
  TreeListing transient;
};

// The expectations of an upgrade from the tree `old` to the database
// `updated`, with the package's SQLite library `sqlite` (its state without
// mode, and its size).
CutExpectations ExpectUpgrade(const TreeListing& old, const validatortest::DatabaseRows& updated,
                              const PathState& sqlite);

// The rows of a database that the tree does not hold as they say.
std::vector<Finding> RowsNotHeld(const validatortest::DatabaseRows& rows, const TreeListing& tree);

// The tree after a cut. `checked` counts the paths compared.
std::vector<Finding> CheckAfterCut(const CutExpectations& expected, const TreeListing& tree,
                                   size_t& checked);
// The tree after the upgrade that followed it.
std::vector<Finding> CheckUpgraded(const CutExpectations& expected, const TreeListing& tree,
                                   size_t& checked);

}  // namespace norv::emuboard

#endif
