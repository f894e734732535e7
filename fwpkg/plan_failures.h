// What fwpkg plan foresees treecheck leaving undone: rows it ignores or
// holds, contents that fail their digest, directories mkdir cannot make,
// modes no check accepts, and rows it never applies.
#ifndef NORV_FWPKG_PLAN_FAILURES_H
#define NORV_FWPKG_PLAN_FAILURES_H

#include "fwpkg/tree_plan.h"
#include "validator/validator.h"

struct sqlite3;

namespace norv::fwpkg {

// Fills the plan's ignored rows, links left alone, content checks,
// makeable and mode flags and duplicates, after the lists have been
// described.
void ForeseeFailures(sqlite3* database, const upgrader::Validator& validator, TreePlan* plan);

}  // namespace norv::fwpkg

#endif
