// Queries and deletions of the earliest rotated log file of three families.
#ifndef NORV_UPGRADER_CLEANUP_LOG_FILES_H
#define NORV_UPGRADER_CLEANUP_LOG_FILES_H

#include <ctime>

namespace norv::upgrader::cleanup::utils {

bool FindEarliestHomeLogTime(time_t& time);
bool UnlinkEarliestHomeLogFile();
bool FindEarliestVarLogMessageTime(time_t& time);
bool UnlinkEarliestVarLogMessage();
bool FindEarliestVarLogSyslogTime(time_t& time);
bool UnlinkEarliestVarLogSyslogTime();

}  // namespace norv::upgrader::cleanup::utils

#endif
