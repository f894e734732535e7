// Helpers for the tests that run commands on the simulated board.
#ifndef BOARDSIM_BOARD_TEST_SUPPORT_H
#define BOARDSIM_BOARD_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "boardsim/board_run.h"
#include "boardsim/fs_util.h"
#include "utils/test_temp_dir.h"

namespace boardsim {

// The simulator needs namespaces and mounts.
#define BOARDSIM_REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "the board simulator needs root"

inline BoardSpec ShellSpec(const std::string& script) {
  BoardSpec spec;
  spec.command = {"/bin/sh", "-c", script};
  spec.timeoutSeconds = 60;
  return spec;
}

inline std::string Probe() { return BOARDSIM_PROBE; }

inline std::string HostContent(const std::string& path) {
  std::string content;
  ReadFile(path, content);
  return content;
}

inline bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A directory of the test's own on the host's root file system, which the
// board shows below its overlay (unlike the host's /tmp, which the board's
// own /tmp hides, or other mounts, which it does not show at all). Removed
// with everything in it.
class RootFsDir : public norv::testutil::TempDir {
 public:
  RootFsDir() : TempDir("/var/tmp/boardsim-fixture.XXXXXX") {}

  // False when /var/tmp is a mount of its own: the board would not show it.
  bool OnTheRootFileSystem() const {
    uint64_t root = 0, here = 0;
    return MountIdAt(AT_FDCWD, "/", root) && MountIdAt(AT_FDCWD, path().c_str(), here) && root == here;
  }
};

inline bool HostHas(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A name no other test process uses at the same time.
inline std::string Unique(const std::string& stem) { return stem + "-" + std::to_string(getpid()); }

}  // namespace boardsim

#endif
