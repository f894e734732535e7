// One board run from start to end: the private mount namespace, the board,
// the PID namespace with its init, the time bound, and the results.
#ifndef BOARDSIM_SIMULATOR_H
#define BOARDSIM_SIMULATOR_H

#include <string>

#include "boardsim/sim_options.h"

namespace boardsim {

// Returns the boardsim exit status (see ExitCodeFor); `resultDir` receives
// the result directory actually used. On a failure of the simulator itself
// the message is also written to the result directory's "error" file.
int RunSimulation(const SimOptions& options, std::string& resultDir, std::string& error);

}  // namespace boardsim

#endif
