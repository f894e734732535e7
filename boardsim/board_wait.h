// Waiting for the board's init: serving /dev/log meanwhile, enforcing the
// time bound and passing on an interruption of the simulator.
#ifndef BOARDSIM_BOARD_WAIT_H
#define BOARDSIM_BOARD_WAIT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boardsim/result_files.h"
#include "boardsim/syslog_server.h"

namespace boardsim {

struct BoardEnd {
  bool timedOut = false;
  int interruptedBy = 0;                  // signal that interrupted boardsim, or 0
  std::string report;                     // what init reported
  std::vector<ProcessEntry> aliveAtStop;  // listed before a forced stop
  uint64_t elapsedNs = 0;
};

struct BoardProcess {
  pid_t init = -1;
  int reportFd = -1;  // read end; closed here
  int signalFd = -1;  // signalfd for SIGINT, SIGTERM, SIGHUP
  std::string procDir;  // host path of the board's /proc
};

// Returns when init and with it every process of the namespace is gone and
// the syslog socket has been drained.
bool WaitForBoard(const BoardProcess& board, unsigned timeoutSeconds, SyslogServer& syslog,
                  BoardEnd& end, std::string& error);

}  // namespace boardsim

#endif
