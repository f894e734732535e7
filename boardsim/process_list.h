// The processes alive in a PID namespace, read from its /proc.
#ifndef BOARDSIM_PROCESS_LIST_H
#define BOARDSIM_PROCESS_LIST_H

#include <string>
#include <vector>

#include "boardsim/result_files.h"

namespace boardsim {

// Every process under `procDir` except `excludePid`, in PID order. Zombies
// and processes that already have SIGKILL pending (they are on their way
// out) are not alive and are left out.
std::vector<ProcessEntry> ListProcesses(const std::string& procDir, int excludePid);

}  // namespace boardsim

#endif
