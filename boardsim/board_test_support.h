// Helpers for the tests that run commands on the simulated board.
#ifndef BOARDSIM_BOARD_TEST_SUPPORT_H
#define BOARDSIM_BOARD_TEST_SUPPORT_H

#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "board_run.h"
#include "fs_util.h"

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

// A name no other test process uses at the same time.
inline std::string Unique(const std::string& stem) { return stem + "-" + std::to_string(getpid()); }

}  // namespace boardsim

#endif
