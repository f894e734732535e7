// Fixed command texts, run through the shell and waited for. Only constant
// texts of this program go here; a value taken from outside is started with
// separate arguments instead (utils/process.h).
#ifndef NORV_UPGRADER_FIXED_COMMAND_H
#define NORV_UPGRADER_FIXED_COMMAND_H

namespace norv::upgrader {

// The result of system(): 0 when the shell ran and the command exited with 0.
int RunFixedCommand(const char* command);

}  // namespace norv::upgrader

#endif
