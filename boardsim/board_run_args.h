// The boardsim command line for a BoardSpec.
#ifndef BOARDSIM_BOARD_RUN_ARGS_H
#define BOARDSIM_BOARD_RUN_ARGS_H

#include <string>
#include <vector>

#include "boardsim/board_run.h"

namespace boardsim {

// File contents travel as host files (they may hold any byte, NUL too):
// each spec.files entry i is read from `inputDir`/i, which the caller writes.
std::vector<std::string> BoardArguments(const BoardSpec& spec, const std::string& resultDir,
                                        const std::string& inputDir,
                                        const std::vector<std::string>& defaultBinds);

}  // namespace boardsim

#endif
