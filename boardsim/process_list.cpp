/*
 * Walks the process directories under a /proc and turns each live process into a ProcessEntry. A
 * process can end between the listing and the reads, so one whose status can't be read is skipped,
 * not treated as an error. ProcessIds gives no order, hence the sort at the end.
 */
#include "boardsim/process_list.h"

#include <signal.h>

#include <algorithm>

#include "boardsim/fs_util.h"
#include "boardsim/proc_status.h"

namespace boardsim {

namespace {

// Each NUL ends a part, so "sh\0-c\0" gives {"sh", "-c"} without an empty part at the end, while
// "a\0\0b\0" keeps the empty argument in the middle.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses(const std::string& procDir, int excludePid) {
  std::vector<ProcessEntry> processes;
  for (int pid : ProcessIds(procDir)) {
    if (pid == excludePid) continue;
    ProcessSignals signals;
    if (!ReadProcessSignals(procDir, pid, signals)) continue;
    if (HasEnded(signals.state) || (signals.pending & SignalBit(SIGKILL))) continue;
    std::string base = procDir + "/" + std::to_string(pid);
    std::string comm, cmdline;
    ReadFile(base + "/comm", comm);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    ReadFile(base + "/cmdline", cmdline);
    processes.push_back({pid, comm, SplitNul(cmdline)});
  }
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

}  // namespace boardsim
