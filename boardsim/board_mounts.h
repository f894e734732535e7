// The board's file systems, mounted in the simulator's private mount
// namespace: the root overlay (host root read-only below, a fresh upper
// layer above), fresh tmpfs for /tmp, /run, /dev and /sys, and read-only
// views of chosen host directories.
#ifndef BOARDSIM_BOARD_MOUNTS_H
#define BOARDSIM_BOARD_MOUNTS_H

#include <string>

#include "boardsim/sim_options.h"

namespace boardsim {

struct BoardLayout {
  std::string workDir;  // <result>/.board, removed after the run
  std::string lower;    // read-only view of the host root (no submounts)
  std::string merged;   // the board's root directory
  std::string layer;    // tmpfs that holds upper and work, or empty
  std::string upper;
  std::string work;
};

BoardLayout LayoutFor(const std::string& resultDir, const SimOptions& options);

// Needs CAP_SYS_ADMIN and a private mount namespace.
bool MountBoard(const SimOptions& options, const BoardLayout& layout, std::string& error);

// Read-only binds of host directories at the same board path; after the
// tmpfs mounts, so that a directory under /tmp stays visible.
bool BindHostDirectories(const SimOptions& options, const BoardLayout& layout, std::string& error);

// Detaches every mount of the board and removes the work directory.
bool UnmountBoard(const BoardLayout& layout, std::string& error);

}  // namespace boardsim

#endif
