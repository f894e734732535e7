// Kill points: the calls of one program are counted the same way every run,
// and the kill fires just before the chosen one, once per board.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace boardsim
