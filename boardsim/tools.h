// The roles of the multi-call stand-in binary that the board runs in place
// of its device tools. Each returns the exit status of the tool.
#ifndef BOARDSIM_TOOLS_H
#define BOARDSIM_TOOLS_H

#include <string>
#include <vector>

#include "boardsim/tool_config.h"

namespace boardsim {

using Args = std::vector<std::string>;

int RunFlashErase(const Args& args);     // flash_erase [-q] [-N] [-j] DEV START COUNT
int RunFlashEraseAll(const Args& args);  // flash_eraseall [-q] [-j] DEV
int RunNandwrite(const Args& args);      // nandwrite [-p] [-m] [-q] [-s OFFSET] DEV [FILE]

int RunSystemctl(const Args& args);
int RunWatchdogDaemon(const Args& args);
int RunServiceManager(const ToolConfig& config);
int RunWatchdogProgram();

// Replaces the process with the real program, argv unchanged.
int RunPassThrough(const std::string& realProgram, char** argv);

}  // namespace boardsim

#endif
