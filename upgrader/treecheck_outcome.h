// What the shell's report of the treecheck run says about it.
#ifndef NORV_UPGRADER_TREECHECK_OUTCOME_H
#define NORV_UPGRADER_TREECHECK_OUTCOME_H

#include <string>

namespace norv::upgrader {

// treecheck is started through the shell, so its outcome arrives as the
// shell's: status 127 also stands for a loader that could not find a
// library (SQLite, say), and treecheck itself exits with 0 or 1 only, so a
// status above 128 is the shell's report of a signal. Returns the line to
// log at priority 3, or "" when treecheck exited with status 0.
std::string TreecheckFailure(int systemStatus);

}  // namespace norv::upgrader

#endif
