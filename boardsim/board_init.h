// The board's PID 1. It mounts /proc for the new PID namespace, enters the
// board's root, starts the service manager, runs the command, reaps every
// orphan, and when the command has ended waits (bounded) for the records
// still to come from the service manager and the watchdog program, then
// reports the command's status and the processes still alive to the
// simulator. Its exit ends every other process of the namespace.
#ifndef BOARDSIM_BOARD_INIT_H
#define BOARDSIM_BOARD_INIT_H

#include <string>
#include <vector>

namespace boardsim {

struct InitParams {
  std::string boardRoot;  // host path of the merged root
  std::vector<std::string> command;
  std::vector<std::string> environment;  // "NAME=VALUE"
  bool serviceManager = true;
  std::string watchdogProgram;  // board path of the recording watchdog program, or ""
  int stdoutFd = -1;    // the command's standard output and error
  int stderrFd = -1;
  int reportFd = -1;    // to the simulator: records "exit N" / "signal N" / "error TEXT", "process ..."
  int lifelineFd = -1;  // read end of a pipe the simulator holds open
};

[[noreturn]] void RunInit(const InitParams& params);

}  // namespace boardsim

#endif
