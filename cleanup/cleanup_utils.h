// Queries and deletions of rotated log files, and a test of the running
// kernel's version string.
#ifndef NORV_UPGRADER_CLEANUP_CLEANUP_UTILS_H
#define NORV_UPGRADER_CLEANUP_CLEANUP_UTILS_H

#include <string>

namespace norv::upgrader::cleanup::utils {

bool MatchesKernelVersion(const std::string& version, bool& matches);
bool FindEarliestHomeLogTime(time_t& time);
bool UnlinkEarliestHomeLogFile();
bool FindEarliestVarLogMessageTime(time_t& time);
bool UnlinkEarliestVarLogMessage();
bool FindEarliestVarLogSyslogTime(time_t& time);
bool UnlinkEarliestVarLogSyslogTime();

}  // namespace norv::upgrader::cleanup::utils

#endif
