#include "process_list.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fs_util.h"

namespace boardsim {

namespace {

bool IsNumber(const char* name) {
  return *name && strspn(name, "0123456789") == strlen(name);
}

// The state letter that follows the parenthesised name in /proc/PID/stat.
char StateOf(const std::string& stat) {
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

bool KillPending(const std::string& status) {
  for (const char* key : {"SigPnd:", "ShdPnd:"}) {
    size_t at = status.find(key);
    if (at == std::string::npos) continue;
    unsigned long long mask = strtoull(status.c_str() + at + strlen(key), nullptr, 16);
    if (mask & (1ull << (9 - 1))) return true;
  }
  return false;
}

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
  DIR* dir = opendir(procDir.c_str());
  if (!dir) return processes;
  while (struct dirent* entry = readdir(dir)) {
    if (!IsNumber(entry->d_name)) continue;
    int pid = atoi(entry->d_name);
    if (pid == excludePid) continue;
    std::string base = procDir + "/" + entry->d_name;
    std::string stat, status, comm, cmdline;
    if (!ReadFile(base + "/stat", stat) || !ReadFile(base + "/status", status)) continue;
    char state = StateOf(stat);
    if (state == 'Z' || state == 'X' || KillPending(status)) continue;
    ReadFile(base + "/comm", comm);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    ReadFile(base + "/cmdline", cmdline);
    processes.push_back({pid, comm, SplitNul(cmdline)});
  }
  closedir(dir);
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

}  // namespace boardsim
