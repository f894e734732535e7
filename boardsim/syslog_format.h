// Parsing the datagrams that the C library's syslog() sends to /dev/log:
//   "<PRI>Mmm dd hh:mm:ss TAG: MSG" or, with LOG_PID, "TAG[PID]: MSG";
//   "<PRI>: MSG" when the local time could not be formed.
// PRI is facility * 8 + priority. MSG is kept byte for byte, a line end
// included.
#ifndef BOARDSIM_SYSLOG_FORMAT_H
#define BOARDSIM_SYSLOG_FORMAT_H

#include <string>

#include "boardsim/board_run.h"

namespace boardsim {

// Fills priority, facility, tag, pid, text and raw. A datagram without a
// "<PRI>" header keeps priority and facility at -1 and its text is the whole
// datagram.
void ParseSyslogDatagram(const std::string& datagram, SyslogRecord& record);

}  // namespace boardsim

#endif
