/*
 * Formats one call with its wall-clock time and appends it to the call log, opening and closing
 * the file on each call so that no descriptor is shared.
 */
#include "boardsim/call_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "boardsim/board_run.h"
#include "boardsim/fs_util.h"
#include "boardsim/result_files.h"

namespace boardsim {

uint64_t RealtimeNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool AppendCall(const std::string& callsPath, const std::string& tool,
                const std::vector<std::string>& args) {
  ToolCall call;
  call.tool = tool;
  call.args = args;
  call.timeNs = RealtimeNs();
  std::string line = FormatCall(call);
  int fd = open(callsPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write is reported as failure, not continued, since a second write could land behind
  // another tool's record.
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

}  // namespace boardsim
