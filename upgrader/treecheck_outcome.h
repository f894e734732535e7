// What the shell's report of the treecheck run says about it.
#ifndef NORV_UPGRADER_TREECHECK_OUTCOME_H
#define NORV_UPGRADER_TREECHECK_OUTCOME_H

#include <string>

namespace norv::upgrader {

// treecheck is started through the shell, so its outcome arrives as the
// shell's: status 126 (cannot execute) and 127 (not found, or the loader
// could not find a library, SQLite say) mean that treecheck never ran, as
// does -1 from system() itself; 128+N is the shell's report of a command
// killed by signal N (treecheck itself exits with 0 or 1 only). Returns the
// line to log at priority 3, or "" when treecheck exited with status 0.
std::string TreecheckFailure(int systemStatus);

}  // namespace norv::upgrader

#endif
