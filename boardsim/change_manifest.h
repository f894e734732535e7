// What a command changed on the board: the overlay's upper layer (against
// the host root below it) and the board's own /tmp, each compared between a
// snapshot taken after the simulator's set-up and one taken after the run.
#ifndef BOARDSIM_CHANGE_MANIFEST_H
#define BOARDSIM_CHANGE_MANIFEST_H

#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

struct EntryState {
  bool whiteout = false;  // an overlay whiteout: the lower entry is deleted
  bool opaque = false;    // an overlay directory that hides the lower one
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
  std::string linkTarget;
};

using Snapshot = std::map<std::string, EntryState>;  // board path -> state

// Every entry below `hostDir` (not the directory itself), keyed by
// `boardPrefix` + "/" + relative path. Other mounts are not entered.
Snapshot TakeSnapshot(const std::string& hostDir, const std::string& boardPrefix);

struct ManifestInput {
  std::string lowerDir;  // the host root as the overlay's lower layer sees it
  Snapshot upperBefore, upperAfter;
  std::string tmpPrefix = "/tmp";  // board directory held by its own tmpfs
  Snapshot tmpBefore, tmpAfter;
};

// Sorted by path: 'A' added, 'M' modified, 'D' deleted. Below a deleted
// directory nothing more is listed. A directory counts as modified only when
// its type, mode or owner changed (or it replaced the host's), not when
// merely its entries did.
std::vector<std::pair<char, std::string>> ComputeChanges(const ManifestInput& input);

}  // namespace boardsim

#endif
