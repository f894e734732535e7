// Queries and deletions of rotated log files, and a test of the running
// kernel's version string.
#ifndef NORV_UPGRADER_CLEANUP_CLEANUP_UTILS_H
#define NORV_UPGRADER_CLEANUP_CLEANUP_UTILS_H

#include <string>

namespace norv::upgrader::cleanup::utils {

bool MatchesKernelVersion(const std::string& version, bool& matches);
bool FindEarliestHomeLogTime(long& time);
bool UnlinkEarliestHomeLogFile();
bool FindEarliestVarLogMessageTime(long& time);
bool UnlinkEarliestVarLogMessage();
bool FindEarliestVarLogSyslogTime(long& time);
bool UnlinkEarliestVarLogSyslogTime();

}  // namespace norv::upgrader::cleanup::utils

#endif
