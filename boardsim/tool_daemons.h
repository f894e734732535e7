// The board's service and watchdog programs, as the stand-in binary plays
// them. Each returns the exit status of the tool.
#ifndef BOARDSIM_TOOL_DAEMONS_H
#define BOARDSIM_TOOL_DAEMONS_H

#include <string>
#include <vector>

#include "boardsim/tool_config.h"

namespace boardsim {

using Args = std::vector<std::string>;

int RunSystemctl(const Args& args);
int RunWatchdogDaemon(const Args& args);
int RunServiceManager(const ToolConfig& config);
int RunWatchdogProgram();

}  // namespace boardsim

#endif
