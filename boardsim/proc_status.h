// What /proc tells about a process: its state letter, its signal masks and
// the program it executes. Shared by the board's init, the stand-ins and the
// simulator, each reading the /proc of the board's PID namespace.
#ifndef BOARDSIM_PROC_STATUS_H
#define BOARDSIM_PROC_STATUS_H

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

constexpr uint64_t SignalBit(int sig) { return uint64_t{1} << (sig - 1); }

// The numeric entries of `procDir`, unsorted.
std::vector<int> ProcessIds(const std::string& procDir);

// The state letter that follows the parenthesised name in /proc/PID/stat
// ('R', 'S', 'Z' ...); '?' when there is none.
char StateOf(const std::string& stat);

// The hexadecimal mask of a /proc/PID/status field such as "SigPnd:"; 0
// when the field is missing.
uint64_t StatusMask(const std::string& status, const char* key);

struct ProcessSignals {
  char state = '?';
  uint64_t pending = 0;  // of the thread and of the whole process
  uint64_t caught = 0;   // signals with a handler
};

// False when the process is gone (its entry cannot be read).
bool ReadProcessSignals(const std::string& procDir, int pid, ProcessSignals& signals);

// A zombie or a process already being torn down.
inline bool HasEnded(char state) { return state == 'Z' || state == 'X' || state == '?'; }

// The board path of the program the process executes, without the
// " (deleted)" the kernel adds once the file is unlinked; "" when unknown.
std::string ExecutableOf(const std::string& procDir, int pid);

}  // namespace boardsim

#endif
