// Appending one call record (time, tool, arguments) to the board's call log
// with a single write on an O_APPEND descriptor, so that records of
// concurrent tools never interleave.
#ifndef BOARDSIM_CALL_LOG_H
#define BOARDSIM_CALL_LOG_H

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

uint64_t RealtimeNs();

bool AppendCall(const std::string& callsPath, const std::string& tool,
                const std::vector<std::string>& args);

}  // namespace boardsim

#endif
