// Kill points and failed calls: the calls of one program are counted the
// same way every run; the kill fires just before the chosen one, and a
// chosen call fails instead of being made, once per board.
#include <gtest/gtest.h>

#include <cerrno>

#include "boardsim/board_test_support.h"

namespace boardsim {
namespace {

// The probe makes DIR/0, DIR/1, ... with an open and a write each, so its
// call 2i+1 opens file i and call 2i+2 writes it.
BoardSpec StepsSpec(const std::string& script, uint64_t killAt) {
  BoardSpec spec = ShellSpec("mkdir -p /tmp/k; " + script);
  spec.killProgram = Probe();
  spec.killAtCall = killAt;
  return spec;
}

std::string Steps(unsigned count) { return Probe() + " steps /tmp/k " + std::to_string(count); }

TEST(BoardKillPoints, CountsTheCallsOfTheNamedProgramOnly) {
  BOARDSIM_REQUIRE_ROOT();
  BoardRun run = RunOnBoard(StepsSpec(Steps(3) + "; touch /tmp/other; " + Steps(2), 0));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.callCounts, (std::vector<uint64_t>{6, 4}));
  EXPECT_FALSE(run.killed);
}

TEST(BoardKillPoints, KillsJustBeforeTheChosenCallAndOnlyOnce) {
  BOARDSIM_REQUIRE_ROOT();
  struct Case {
    uint64_t killAt;
    const char* call;        // the interposed function's name begins so
    const char* arg;
    const char* afterKill;  // the sizes of /tmp/k/* when the kill fired
  };
  const Case cases[] = {
      {1, "open", "/tmp/k/0", ""},
      {4, "write", "", "1 /tmp/k/0\n0 /tmp/k/1\n"},
      {5, "open", "/tmp/k/2", "1 /tmp/k/0\n1 /tmp/k/1\n"},
  };
  for (const Case& c : cases) {
    std::string script = Steps(3) + "; echo first=$?; for f in /tmp/k/*; do [ -e \"$f\" ] && echo \"$(wc -c <\"$f\") $f\"; done; " +
                         Steps(3) + "; echo second=$?; cat /tmp/k/0 /tmp/k/1 /tmp/k/2";
    BoardRun run = RunOnBoard(StepsSpec(script, c.killAt));
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_TRUE(run.killed) << c.killAt;
    EXPECT_EQ(run.killedAtCall, c.killAt);
    EXPECT_EQ(run.killedCall.rfind(c.call, 0), 0u) << run.killedCall;
    EXPECT_EQ(run.killedArg, c.arg);
    EXPECT_EQ(run.stdoutText, std::string("first=137\n") + c.afterKill + "second=0\nxxx") << c.killAt;
    // The second process ran to its end and reported its count.
    EXPECT_EQ(run.callCounts, (std::vector<uint64_t>{6}));
  }
}

TEST(BoardKillPoints, APointBeyondTheLastCallNeverFires) {
  BOARDSIM_REQUIRE_ROOT();
  BoardRun run = RunOnBoard(StepsSpec(Steps(2), 5));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.callCounts, (std::vector<uint64_t>{4}));
}

// Two runs of the probe on one board, each making three files; then the
// files' sizes.
std::string TwoRuns() {
  return Steps(3) + "; echo first=$?; " + Steps(3) + "; echo second=$?; wc -c /tmp/k/0 /tmp/k/1 /tmp/k/2";
}

TEST(BoardFailedCalls, TheChosenCallFailsOnceWithItsErrno) {
  BOARDSIM_REQUIRE_ROOT();
  const struct {
    uint64_t at;
    int error;
    const char* call;
    const char* arg;
    const char* failure;
  } cases[] = {
      {3, EACCES, "open", "/tmp/k/1", "open 1: Permission denied\nwrite 1: Bad file descriptor\n"},
      {4, ENOSPC, "write", "", "write 1: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    BoardSpec spec = StepsSpec(TwoRuns(), 0);
    spec.failAtCall = c.at;
    spec.failAtErrno = c.error;
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(run.failedCalls.size(), 1u);
    EXPECT_EQ(run.failedCalls[0].atCall, c.at);
    EXPECT_EQ(run.failedCalls[0].call.find(c.call), run.failedCalls[0].call.find_first_not_of('_'))
        << run.failedCalls[0].call;
    EXPECT_EQ(run.failedCalls[0].arg, c.arg);
    EXPECT_EQ(run.failedCalls[0].error, c.error);
    EXPECT_EQ(run.stderrText, c.failure);
    // The second run's call of the same number is made.
    EXPECT_EQ(run.stdoutText, "first=1\nsecond=0\n1 /tmp/k/0\n1 /tmp/k/1\n1 /tmp/k/2\n3 total\n");
    EXPECT_EQ(run.callCounts, (std::vector<uint64_t>{6, 6}));
  }
}

TEST(BoardFailedCalls, EveryCallOfAClassFromTheChosenOneOn) {
  BOARDSIM_REQUIRE_ROOT();
  // A disk that fills after the first file: every write from call 3 on.
  BoardSpec spec = StepsSpec(TwoRuns(), 0);
  spec.failCalls = {"write"};
  spec.failCallsFrom = 3;
  spec.failCallsErrno = ENOSPC;
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stderrText, "write 1: No space left on device\nwrite 2: No space left on device\n");
  ASSERT_EQ(run.failedCalls.size(), 2u);
  EXPECT_EQ(run.failedCalls[0].atCall, 4u);
  EXPECT_EQ(run.failedCalls[1].atCall, 6u);
  EXPECT_EQ(run.stdoutText, "first=1\nsecond=0\n1 /tmp/k/0\n1 /tmp/k/1\n1 /tmp/k/2\n3 total\n");

  // "open" stands for every variant of open that the C library offers.
  BoardSpec opens = StepsSpec(Steps(2), 0);
  opens.failCalls = {"fsync", "open"};
  opens.failCallsErrno = EROFS;
  run = RunOnBoard(opens);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.stderrText,
            "open 0: Read-only file system\nwrite 0: Bad file descriptor\n"
            "open 1: Read-only file system\nwrite 1: Bad file descriptor\n");
  ASSERT_EQ(run.failedCalls.size(), 2u);
  EXPECT_EQ(run.failedCalls[1].atCall, 3u);
  EXPECT_EQ(run.failedCalls[1].arg, "/tmp/k/1");
}

}  // namespace
}  // namespace boardsim
