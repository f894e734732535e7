// Test-only: reading `fwpkg plan --json` (one object per line in each list)
// and the change list it foretells for a board, to compare with the board's
// own list of changes.
#ifndef NORV_E2E_UPGRADE_PLAN_JSON_H
#define NORV_E2E_UPGRADE_PLAN_JSON_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "boardsim/board_run.h"

namespace norv::upgrade_e2e {

// One object of a list; the paths of the tests' trees need no escapes.
struct PlanItem {
  std::string path;
  std::string now;       // what is there now; "" where it is a number
  bool replaced = true;  // links: false where treecheck leaves what stands
  std::string object;    // the whole object
};

std::vector<PlanItem> PlanList(const std::string& json, const std::string& list);
// The text of `"key": "..."` in an object.
std::string StringField(const std::string& object, const std::string& key);
uint64_t PlanNumber(const std::string& json, const std::string& key);

// How the board's change list names a path of the plan.
using BoardName = std::function<std::string(const std::string& path)>;

// The change list ("A path", "M path") the plan foretells: every directory
// to create, file to rewrite, mode or owner to correct and link it replaces.
std::vector<std::string> ForetoldChanges(const std::string& plan, const BoardName& name);

// The board's changes at and below the given roots, sorted.
std::vector<std::string> ChangesBelow(const boardsim::BoardRun& run,
                                      const std::vector<std::string>& roots, const BoardName& name);

}  // namespace norv::upgrade_e2e

#endif
