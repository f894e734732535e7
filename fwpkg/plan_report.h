// The two forms of fwpkg plan's report: text for people, JSON for scripts.
#ifndef NORV_FWPKG_PLAN_REPORT_H
#define NORV_FWPKG_PLAN_REPORT_H

#include <cstdio>
#include <optional>
#include <string>

#include "fwpkg/board_verdict.h"
#include "fwpkg/tree_plan.h"

namespace norv::fwpkg {

// What was compared: the tree and the package or database given.
struct PlanSubject {
  std::string root;
  std::string input;
  bool asRoot = true;  // compared by root, who can read every file
  // What a board that runs a given version decides about the package, when
  // asked for.
  std::optional<BoardVerdict> board;
  // compared by root in a user namespace, which may not read every file
  bool rootInUserNamespace = false;
};

void WritePlanText(const TreePlan& plan, const PlanSubject& subject, FILE* out);
void WritePlanJson(const TreePlan& plan, const PlanSubject& subject, FILE* out);

}  // namespace norv::fwpkg

#endif
