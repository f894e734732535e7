// The files of a result directory and their record formats (see README.md).
// The simulator and its stand-ins write them; the client and the summary
// read them back with the same functions.
#ifndef BOARDSIM_RESULT_FILES_H
#define BOARDSIM_RESULT_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "boardsim/board_run.h"

namespace boardsim {

// Names inside the result directory.
inline constexpr const char* kStatusFile = "status";
inline constexpr const char* kErrorFile = "error";
inline constexpr const char* kStdoutFile = "stdout";
inline constexpr const char* kStderrFile = "stderr";
inline constexpr const char* kSyslogFile = "syslog";
inline constexpr const char* kCallsFile = "calls";
inline constexpr const char* kProcessesFile = "processes";
inline constexpr const char* kChangesFile = "changes";
inline constexpr const char* kMtd0File = "mtd0";
inline constexpr const char* kMtd1File = "mtd1";
inline constexpr const char* kCollectedDir = "collected";
inline constexpr const char* kKillsFile = "kills";

struct RunStatus {
  enum class Kind { Exited, Signaled, TimedOut };
  Kind kind = Kind::Exited;
  int value = 0;  // exit status or signal number
  uint64_t elapsedNs = 0;
};

struct ProcessEntry {
  int pid = 0;
  std::string name;               // as in /proc/PID/comm
  std::vector<std::string> argv;  // from /proc/PID/cmdline
};

std::string FormatCall(const ToolCall& call);
std::string FormatSyslogRecord(const SyslogRecord& record);
std::string FormatProcess(const ProcessEntry& process);
std::string FormatChange(char kind, const std::string& path);
std::string FormatStatus(const RunStatus& status);

bool ParseCalls(const std::string& text, std::vector<ToolCall>& calls, std::string& error);
bool ParseSyslog(const std::string& text, std::vector<SyslogRecord>& records, std::string& error);
bool ParseProcesses(const std::string& text, std::vector<ProcessEntry>& processes,
                    std::string& error);
// Each change as "A path", "M path" or "D path".
bool ParseChanges(const std::string& text, std::vector<std::string>& changes, std::string& error);
bool ParseStatus(const std::string& text, RunStatus& status, std::string& error);

// The kill-point records: the call counts of the program's processes that
// exited normally, in exit order, the kill when it fired, the calls that
// failed, and the call chosen to fail that has no failure (sync).
struct KillRecords {
  std::vector<uint64_t> callCounts;
  bool killed = false;
  uint64_t killedAtCall = 0;
  std::string killedCall;
  std::string killedArg;
  std::vector<FailedCall> failedCalls;
  std::string unfailableCall;  // "" when none
};
bool ParseKills(const std::string& text, KillRecords& kills, std::string& error);

// Exit status of the boardsim program for a finished run, in the manner of
// timeout(1): the command's own status, 128 + signal, 124 after the time bound.
int ExitCodeFor(const RunStatus& status);
inline constexpr int kSimulatorFailure = 125;

}  // namespace boardsim

#endif
