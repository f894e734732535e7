// Host paths of the programs built in this tree, for copying onto the board
// or running on the host (fwpkg only: it writes nothing but its output).
#ifndef E2E_SUPPORT_PROGRAMS_H
#define E2E_SUPPORT_PROGRAMS_H

#include <string>
#include <vector>

namespace norv::e2e {

std::string FwinstallProgram();
std::string FwpkgProgram();
std::string TreecheckProgram();
// e2e/support/local_user.cpp: another user of the board, uid 1000, who plants
// things in /tmp and then runs a command as root.
std::string LocalUserProgram();

// Runs a host program with separate arguments (no shell) and waits for it.
// Returns its exit status, or -1 when it could not be run or was killed;
// `output` receives its standard output and standard error together.
int RunHostProgram(const std::vector<std::string>& argv, std::string* output);

}  // namespace norv::e2e

#endif
