// A board run leaves the host as it was: no file, mount or process of the
// run survives it, and the time bound ends the whole board.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>

#include <gtest/gtest.h>

#include "boardsim/board_run.h"
#include "boardsim/board_test_support.h"
#include "boardsim/run_mounts.h"

namespace boardsim {
namespace {

// Processes whose command line holds `marker` anywhere on the host.
int ProcessesWith(const std::string& marker) {
  int count = 0;
  DIR* proc = opendir("/proc");
  while (struct dirent* entry = proc ? readdir(proc) : nullptr) {
    std::string cmdline;
    if (!ReadFile(std::string("/proc/") + entry->d_name + "/cmdline", cmdline)) continue;
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(marker) != std::string::npos) ++count;
  }
  if (proc) closedir(proc);
  return count;
}

TEST(BoardIsolation, LeavesTheHostsFilesAndMountsAlone) {
  BOARDSIM_REQUIRE_ROOT();
  RootFsDir victim;
  ASSERT_TRUE(victim.OnTheRootFileSystem()) << victim.path();
  ASSERT_TRUE(WriteFile(victim / "delete-me", "keep\n") && WriteFile(victim / "modify-me", "old\n"));
  std::string etcName = "/etc/" + Unique("boardsim-untouched");
  std::string tmpName = "/tmp/" + Unique("boardsim-untouched");
  ASSERT_FALSE(HostHas(etcName));
  ASSERT_FALSE(HostHas(tmpName));
  std::string mountsBefore = HostContent("/proc/self/mountinfo");

  BoardRun run = RunOnBoard(ShellSpec("echo board > " + etcName + "; rm " + victim / "delete-me" + "; echo new > " +
                                      victim / "modify-me" + "; echo x > " + tmpName +
                                      "; mkdir /tmp/ramdisk/sub; cat " + victim / "modify-me"));
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
  EXPECT_EQ(run.stdoutText, "new\n");  // the board saw its own writes
  EXPECT_TRUE(Contains(run.changes, "A " + etcName));
  EXPECT_TRUE(Contains(run.changes, "D " + victim / "delete-me"));

  EXPECT_FALSE(HostHas(etcName));
  EXPECT_FALSE(HostHas(tmpName));
  EXPECT_EQ(HostContent(victim / "delete-me"), "keep\n");
  EXPECT_EQ(HostContent(victim / "modify-me"), "old\n");
  EXPECT_EQ(RunMounts(HostContent("/proc/self/mountinfo"), run.resultDir),
            RunMounts(mountsBefore, run.resultDir));
  EXPECT_FALSE(HostHas(run.resultDir + "/.board"));
}

TEST(BoardIsolation, NoProcessOfTheRunOutlivesIt) {
  BOARDSIM_REQUIRE_ROOT();
  // Orphans of the run would be handed to this process: it must end up with none.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string marker = "1" + std::to_string(getpid()) + "7";
  // The two sleeps are listed once both run the sleep program (before their
  // exec they are shells).
  BoardRun run = RunOnBoard(ShellSpec("watchdog /dev/watchdog -T 5; sleep " + marker + " & setsid sleep " + marker +
                                      " & i=0; until [ \"$(pgrep -c -x sleep)\" -ge 2 ] || [ $i -ge 1000 ]; do "
                                      "sleep 0.01; i=$((i+1)); done"));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(Contains(run.processesLeft, "watchdog"));
  EXPECT_TRUE(Contains(run.processesLeft, "sleep"));
  EXPECT_TRUE(Contains(run.processesLeft, "service-manager"));

  EXPECT_EQ(ProcessesWith("sleep " + marker), 0);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(BoardIsolation, TheTimeBoundEndsTheWholeBoard) {
  BOARDSIM_REQUIRE_ROOT();
  std::string marker = "2" + std::to_string(getpid()) + "9";
  BoardSpec spec = ShellSpec("echo started; sleep " + marker + " & sleep " + marker);
  spec.timeoutSeconds = 1;
  auto start = std::chrono::steady_clock::now();
  BoardRun run = RunOnBoard(spec);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.timedOut);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.stdoutText, "started\n");
  EXPECT_EQ(std::count(run.processesLeft.begin(), run.processesLeft.end(), "sleep"), 2);
  EXPECT_LT(seconds, 10.0);
  EXPECT_GE(seconds, 1.0);
  EXPECT_EQ(ProcessesWith("sleep " + marker), 0);
}

}  // namespace
}  // namespace boardsim
