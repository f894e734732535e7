/*
 * Takes process facts from a proc directory whose path the caller passes in, keeping no state
 * between calls. Process ids come from the entry names, signal state from two text files and the
 * executable from a link. A process can end between these steps, so failed reads give false or an
 * empty result.
 */
#include "boardsim/proc_status.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "boardsim/fs_util.h"

namespace boardsim {

// A directory that cannot be opened gives the same empty list as one without processes.
std::vector<int> ProcessIds(const std::string& procDir) {
  std::vector<int> pids;
  DIR* dir = opendir(procDir.c_str());
  if (!dir) return pids;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    // Entries such as "self" are skipped, as every character must be a digit.
    if (*name && strspn(name, "0123456789") == strlen(name)) pids.push_back(atoi(name));
  }
  closedir(dir);
  return pids;
}

// The command name may itself contain ')', so the last one is used: "7 (a) b) S 1" gives 'S'.
char StateOf(const std::string& stat) {
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// The parse skips the blank after the key and stops at the line end. A mask of 4002 has bits 1 and
// 14 set, signals 2 and 15; a missing key reads as no signals.
uint64_t StatusMask(const std::string& status, const char* key) {
  size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return strtoull(status.c_str() + at + strlen(key), nullptr, 16);
}

bool ReadProcessSignals(const std::string& procDir, int pid, ProcessSignals& signals) {
  std::string base = procDir + "/" + std::to_string(pid);
  std::string stat, status;
  if (!ReadFile(base + "/stat", stat) || !ReadFile(base + "/status", status)) return false;
  signals.state = StateOf(stat);
  // Signals can be pending for the thread or for the whole process, so both masks are joined.
  signals.pending = StatusMask(status, "SigPnd:") | StatusMask(status, "ShdPnd:");
  signals.caught = StatusMask(status, "SigCgt:");
  return true;
}

std::string ExecutableOf(const std::string& procDir, int pid) {
  char buffer[PATH_MAX];
  std::string link = procDir + "/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  std::string path(buffer, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  // Linux appends this suffix to the link text once the executable has been unlinked.
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace boardsim
