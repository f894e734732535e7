// Queries and deletions of the earliest rotated log file of three families.
#include "cleanup/log_files.h"

#include <unistd.h>

#include <cstdio>

#include "utils/file_types.h"

namespace norv::upgrader::cleanup::utils {

namespace {

constexpr size_t kCandidatePathSize = 32;

// Home logs are numbered upwards from 0, so the earliest is the lowest
// number present.
bool FindEarliestHomeLog(char (&path)[kCandidatePathSize]) {
  for (int index = 0; index <= 9999; ++index) {
    snprintf(path, sizeof path, "/home/logs/log-%05d.txt.gz", index);
    if (upgrader::utils::FileExists(path)) return true;
  }
  return false;
}

// Rotated logs under /var/log are numbered downwards, so the earliest is the
// highest number present, counting from 50. Index 0 is never a candidate.
bool FindEarliestRotated(const char* format, char (&path)[kCandidatePathSize]) {
  for (int index = 50; index >= 1; --index) {
    snprintf(path, sizeof path, format, index);
    if (upgrader::utils::FileExists(path)) return true;
  }
  return false;
}

constexpr const char* kMessagesFormat = "/var/log/messages.%d.gz";
constexpr const char* kSyslogFormat = "/var/log/sys.log.%d.gz";

bool TimeOf(bool found, const char* path, time_t& time) {
  if (!found) return false;
  time = upgrader::utils::FileModificationTime(path);
  return true;
}

bool UnlinkIf(bool found, const char* path) {
  if (!found) return false;
  unlink(path);
  return true;
}

}  // namespace

bool FindEarliestHomeLogTime(time_t& time) {
  char path[kCandidatePathSize];
  bool found = FindEarliestHomeLog(path);
  return TimeOf(found, path, time);
}

bool UnlinkEarliestHomeLogFile() {
  char path[kCandidatePathSize];
  bool found = FindEarliestHomeLog(path);
  return UnlinkIf(found, path);
}

bool FindEarliestVarLogMessageTime(time_t& time) {
  char path[kCandidatePathSize];
  bool found = FindEarliestRotated(kMessagesFormat, path);
  return TimeOf(found, path, time);
}

bool UnlinkEarliestVarLogMessage() {
  char path[kCandidatePathSize];
  bool found = FindEarliestRotated(kMessagesFormat, path);
  return UnlinkIf(found, path);
}

bool FindEarliestVarLogSyslogTime(time_t& time) {
  char path[kCandidatePathSize];
  bool found = FindEarliestRotated(kSyslogFormat, path);
  return TimeOf(found, path, time);
}

bool UnlinkEarliestVarLogSyslogTime() {
  char path[kCandidatePathSize];
  bool found = FindEarliestRotated(kSyslogFormat, path);
  return UnlinkIf(found, path);
}

}  // namespace norv::upgrader::cleanup::utils
