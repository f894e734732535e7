/*
 * Tests the /proc queries in two ways: on directories that imitate /proc, where the masks and
 * states can be chosen freely, and on a forked child, where the kernel writes them. FakeProc::Add
 * builds one imitated process, and the tests then query the temporary directory in place of /proc.
 * The remaining tests cover the polling loop and the parsing of single lines.
 */
#include "boardsim/background_records.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "boardsim/proc_status.h"
#include "utils/test_temp_dir.h"

namespace boardsim {
namespace {

std::string Hex(uint64_t mask) {
  // Sixteen hex digits and the terminator, the width the kernel prints: 0x102 becomes
  // 0000000000000102.
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mask));
  return text;
}

// A /proc of made-up processes.
class FakeProc : public ::testing::Test {
 protected:
  struct Process {
    int pid;
    std::string exe;  // link target
    char state;
    uint64_t threadPending, sharedPending, caught;
  };

  // Writes the exe link, stat and status of one process. The link's target need not exist. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void Add(const Process& p) {
    std::string base = dir_ / std::to_string(p.pid);
    ASSERT_TRUE(MakeDirs(base));
    ASSERT_EQ(symlink(p.exe.c_str(), (base + "/exe").c_str()), 0);
    // The name "a) b" contains a parenthesis itself, so the state is found only by searching for
    // the last one.
    ASSERT_TRUE(WriteFile(base + "/stat", std::to_string(p.pid) + " (a) b) " + p.state + " 1 2 3\n"));
    // SigBlk has all bits set, so a reader that took the wrong line would see every signal.
    ASSERT_TRUE(WriteFile(base + "/status", "Name:\ta\nSigQ:\t0/1\nSigPnd:\t" + Hex(p.threadPending) +
                                                "\nShdPnd:\t" + Hex(p.sharedPending) + "\nSigBlk:\t" +
                                                Hex(~uint64_t{0}) + "\nSigIgn:\t" + Hex(0) + "\nSigCgt:\t" +
                                                Hex(p.caught) + "\n"));
  }

  norv::testutil::TempDir dir_;
};

const uint64_t kRecorded = SignalBit(kStartRecordedSignal);

TEST_F(FakeProc, AStartIsUnrecordedUntilTheProgramCatchesItsSignal) {
  Add({10, "/tmp/wdprog", 'S', 0, 0, 0});                         // executed, not yet recorded
  Add({11, "/tmp/wdprog", 'R', 0, 0, kRecorded | SignalBit(2)});  // recorded
  Add({12, "/tmp/wdprog (deleted)", 'S', 0, 0, 0});               // unlinked since
  Add({13, "/tmp/wdprog", 'Z', 0, 0, 0});                         // ended
  Add({14, "/tmp/wdprog", 'S', SignalBit(SIGKILL), 0, 0});        // killed
  Add({15, "/tmp/wdprog", 'S', 0, SignalBit(SIGKILL), 0});
  Add({16, "/tmp/wdprog2", 'S', 0, 0, 0});  // another program
  Add({17, "/usr/bin/sleep", 'S', 0, 0, 0});
  // Processes 14 and 15 have SIGKILL pending for the thread and for the whole process; either must
  // exclude them. Process 12 still counts although its link ends in " (deleted)".
  std::vector<int> pids = UnrecordedStarts(dir_.path(), "/tmp/wdprog");
  // The order of directory entries is not fixed.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int>{10, 12}));
  EXPECT_EQ(UnrecordedStarts(dir_.path(), "/tmp/wdprog2"), std::vector<int>{16});
  EXPECT_EQ(UnrecordedStarts(dir_.path(), ""), std::vector<int>{});
  EXPECT_EQ(UnrecordedStarts(dir_ / "none", "/tmp/wdprog"), std::vector<int>{});
}

TEST_F(FakeProc, ASignalIsPendingUntilTakenAndOnlyForALiveProcess) {
  const uint64_t sigint = SignalBit(SIGINT);
  Add({20, "/x", 'S', 0, sigint, 0});
  Add({21, "/x", 'S', sigint, 0, 0});
  // SIGUSR1 is pending here while SIGINT is merely caught, so the full mask matches and a query
  // for SIGINT alone must not.
  Add({22, "/x", 'S', SignalBit(SIGUSR1), 0, sigint});
  Add({23, "/x", 'Z', 0, sigint, 0});
  Add({24, "/x", 'R', 0, 0, 0});
  const uint64_t mask = ServiceManagerSignalMask();
  EXPECT_TRUE(SignalPending(dir_.path(), 20, mask));
  EXPECT_TRUE(SignalPending(dir_.path(), 21, mask));
  EXPECT_TRUE(SignalPending(dir_.path(), 22, mask));
  EXPECT_FALSE(SignalPending(dir_.path(), 22, sigint));
  EXPECT_FALSE(SignalPending(dir_.path(), 23, mask));
  EXPECT_FALSE(SignalPending(dir_.path(), 24, mask));
  EXPECT_FALSE(SignalPending(dir_.path(), 25, mask));  // gone
  EXPECT_FALSE(SignalPending(dir_.path(), -1, mask));  // none
}

TEST(ServiceManagerSignals, OnlyTheUserSignalsLetItGoOn) {
  for (int sig : kServiceManagerSignals) {
    EXPECT_EQ(EndsServiceManager(sig), sig != SIGUSR1 && sig != SIGUSR2) << sig;
    EXPECT_NE(ServiceManagerSignalMask() & SignalBit(sig), 0u) << sig;
  }
  EXPECT_EQ(ServiceManagerSignalMask() & SignalBit(SIGKILL), 0u);
}

// The mark is what the kernel shows of a real process.
TEST(StartRecorded, TheMarkShowsInProc) {
  // Two pipes put both sides in step: the child reports that it runs, waits for the parent's byte,
  // marks itself and reports again.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  char byte = 0;
  if (child == 0) {
    // Marks itself only when told to, and says when it has.
    if (write(toParent[1], &byte, 1) != 1 || read(toChild[0], &byte, 1) != 1) _exit(1);
    MarkStartRecorded();
    if (write(toParent[1], &byte, 1) != 1) _exit(1);
    while (true) pause();
  }
  ProcessSignals before, after;
  // The child is now blocked in its read, so this snapshot is surely taken before the mark.
  bool read1 = read(toParent[0], &byte, 1) == 1 && ReadProcessSignals("/proc", child, before);
  bool read2 = write(toChild[1], &byte, 1) == 1 && read(toParent[0], &byte, 1) == 1 &&
               ReadProcessSignals("/proc", child, after);
  // Read while the child lives; once it has ended, the link can no longer be resolved.
  const std::string executable = ExecutableOf("/proc", child);
  // The child pauses for ever, so it is killed and reaped before the first assertion that could
  // leave the test early.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
  ASSERT_TRUE(read1 && read2);
  EXPECT_EQ(before.caught & kRecorded, 0u);
  EXPECT_NE(after.caught & kRecorded, 0u);
  // The child was forked without an exec, so it runs the test's own binary.
  EXPECT_EQ(executable, ExecutableOf("/proc", getpid()));
  EXPECT_FALSE(executable.empty());
}

TEST(WaitUntilSettled, AsksUntilSettledOrTheBoundHasPassed) {
  int asked = 0;
  EXPECT_TRUE(WaitUntilSettled([&asked] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
  asked = 0;
  // The condition can never hold, so the 5 ms bound has to end the loop.
  EXPECT_FALSE(WaitUntilSettled([&asked] { return ++asked < 0; }, 5));
  EXPECT_GE(asked, 1);
}

TEST(ProcStatus, ReadsTheStateAfterTheLastParenthesisAndTheMasks) {
  EXPECT_EQ(StateOf("7 (a) b) Z 1"), 'Z');
  EXPECT_EQ(StateOf("7 (name"), '?');
  // Signal n is bit n - 1: 0x102 has bits 1 and 8, signals 2 and 9, and 0x8000000 has bit 27,
  // signal 28. A label that is absent reads as 0.
  const std::string status = "SigPnd:\t0000000000000102\nSigCgt:\t0000000008000000\n";
  EXPECT_EQ(StatusMask(status, "SigPnd:"), 0x102u);
  EXPECT_EQ(StatusMask(status, "SigCgt:"), 0x8000000u);
  EXPECT_EQ(StatusMask(status, "ShdPnd:"), 0u);
}

}  // namespace
}  // namespace boardsim
