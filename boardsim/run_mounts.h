// For tests that check that a board run left the host's mounts alone: the
// lines of a mount table (/proc/self/mountinfo) that a run could have
// changed. Those are the host's root (its propagation), the host paths at
// which the board has mounts of its own, and anything at or below the run's
// result directory, where the board is built. Mounts elsewhere, which other
// programs of the host may add or remove meanwhile, are left out.
#ifndef BOARDSIM_RUN_MOUNTS_H
#define BOARDSIM_RUN_MOUNTS_H

#include <limits.h>
#include <stdlib.h>

#include <sstream>
#include <string>

namespace boardsim {

inline std::string RunMounts(const std::string& mountinfo, const std::string& resultDir) {
  char real[PATH_MAX];
  const std::string dir = realpath(resultDir.c_str(), real) ? real : resultDir;
  auto relevant = [&dir](const std::string& point) {
    for (const char* boardMount : {"/", "/tmp", "/run", "/dev", "/sys", "/proc"}) {
      if (point == boardMount) return true;
    }
    return !dir.empty() && (point == dir || point.compare(0, dir.size() + 1, dir + "/") == 0);
  };
  std::istringstream lines(mountinfo);
  std::string line, kept;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && relevant(point)) kept += line + "\n";
  }
  return kept;
}

}  // namespace boardsim

#endif
