/*
 * Passes the text to system() and returns its raw wait status, so on Linux an exit code of 1 comes
 * back as 256.
 */
#include "upgrader/fixed_command.h"

#include <cstdlib>

namespace norv::upgrader {

int RunFixedCommand(const char* command) { return std::system(command); }

}  // namespace norv::upgrader
