// Starting programs with separate arguments, never through a shell, for
// commands that carry a value taken from outside the program.
#ifndef NORV_UPGRADER_UTILS_PROCESS_H
#define NORV_UPGRADER_UTILS_PROCESS_H

#include <string>
#include <vector>

namespace norv::upgrader::process {

// Runs argv[0] (looked up on PATH when it holds no slash) with the given
// arguments and waits for it. Returns the wait status as waitpid reports it,
// or -1 when the program could not be started at all (an empty argv, a failed
// fork, or a program that cannot be executed, e.g. one that does not exist):
// a missing program never shows up as a 127 status.
int RunProgram(const std::vector<std::string>& argv);

// Starts argv[0] in the background without waiting for it to end. The child is
// reaped automatically, so it never lingers as a zombie. Returns false when
// the process could not be created or the program could not be executed; it
// returns as soon as the program has been exec'd.
bool StartProgram(const std::vector<std::string>& argv);

// How a program ended, for a log line: "could not be started", "was killed
// by signal N" or "failed with status N"; "" when it exited with status 0.
// `status` is a wait status, or -1 for a program that was never started
// (RunProgram's and system()'s results). With `byShell`, the program was a
// command of the shell, whose own reports count as the command's: 126
// (cannot execute) and 127 (not found) mean that it never ran, 128+N that a
// signal N killed it.
std::string ProgramFailure(int status, bool byShell);

}  // namespace norv::upgrader::process

#endif
