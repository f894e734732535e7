// The client library: running a command, its status and output, and the
// result directory's lifetime.
#include "boardsim/board_run.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "boardsim/board_test_support.h"

namespace boardsim {
namespace {

// Exit and signal exclude each other: the field that does not apply has to keep its default, -1
// for exitStatus and 0 for termSignal.
TEST(BoardRun, ReportsExitStatusOrSignal) {
  BOARDSIM_REQUIRE_ROOT();
  struct Case {
    const char* script;
    bool exited;
    int status;
    int signal;
  };
  // In the last case "$$" is the shell's own pid, so the command itself dies of the signal rather
  // than a child of it.
  const Case cases[] = {{"exit 0", true, 0, 0}, {"exit 3", true, 3, 0}, {"kill -TERM $$", false, -1, SIGTERM}};
  for (const Case& c : cases) {
    BoardRun run = RunOnBoard(ShellSpec(c.script));
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exited, c.exited) << c.script;
    EXPECT_EQ(run.exitStatus, c.status) << c.script;
    EXPECT_EQ(run.termSignal, c.signal) << c.script;
  }
}

TEST(BoardRun, KeepsStandardOutputAndErrorApartAndExact) {
  BOARDSIM_REQUIRE_ROOT();
  // The doubled backslashes leave the escapes to the board's printf. Error text is written between
  // two pieces of output, and the last piece ends in a control byte without a newline, so mixing,
  // trimming or added line ends would show.
  BoardRun run = RunOnBoard(ShellSpec("printf 'out\\n'; printf 'err' >&2; printf 'more\\001'"));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "out\nmore\001");
  EXPECT_EQ(run.stderrText, "err");
}

TEST(BoardRun, RunsAsRootInTheRootDirectoryWithTheBoardsPath) {
  BOARDSIM_REQUIRE_ROOT();
  // `read` fails at end of input, so "no-input" shows that the command gets no data on standard
  // input.
  BoardRun run = RunOnBoard(ShellSpec("id -u; pwd; echo \"$PATH\"; read x || echo no-input"));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "0\n/\n/run/boardsim/bin:/usr/sbin:/usr/bin:/sbin:/bin\nno-input\n");
}

TEST(BoardRun, AProgramThatCannotStartEndsWith127) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec;
  spec.command = {"/no/such/program", "arg"};
  BoardRun run = RunOnBoard(spec);
  // The run still counts as ok, because the simulator did its part. The failed start shows as the
  // command's exit status, with 127 as in a shell.
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitStatus, 127);
  EXPECT_NE(run.stderrText.find("/no/such/program"), std::string::npos) << run.stderrText;
}

TEST(BoardRun, RemovesItsTemporaryResultDirectoryUnlessKept) {
  BOARDSIM_REQUIRE_ROOT();
  std::string removed, kept;
  {
    // The inner scope makes both objects end before the check below. `moved` is destroyed first
    // and deletes the directory; `first` no longer owns anything.
    BoardRun first = RunOnBoard(ShellSpec("true"));
    ASSERT_TRUE(first.ok) << first.error;
    removed = first.resultDir;
    ASSERT_TRUE(HostHas(removed + "/status"));
    BoardRun moved = std::move(first);  // ownership moves along
    EXPECT_TRUE(HostHas(removed + "/status"));
    EXPECT_EQ(moved.resultDir, removed);
  }
  EXPECT_FALSE(HostHas(removed));
  {
    BoardSpec spec = ShellSpec("true");
    spec.keepResultDir = true;
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    kept = run.resultDir;
  }
  EXPECT_TRUE(HostHas(kept + "/status"));
  EXPECT_FALSE(HostHas(kept + "/.board"));  // the board itself is gone
  std::string error;
  // Nothing else deletes a kept directory, so the test has to.
  EXPECT_TRUE(RemoveTree(kept, error)) << error;
}

TEST(BoardRun, ReportsFailuresOfTheSimulatorItself) {
  BOARDSIM_REQUIRE_ROOT();
  // An empty command is refused before a result directory is made or the simulator started.
  BoardRun empty = RunOnBoard(BoardSpec());
  EXPECT_FALSE(empty.ok);
  EXPECT_FALSE(empty.error.empty());

  BoardSpec spec = ShellSpec("true");
  spec.copies = {{"/no/such/host/file", "/etc/x"}};
  BoardRun run = RunOnBoard(spec);
  EXPECT_FALSE(run.ok);
  // The bad path is only noticed inside the simulator, so finding it in `error` shows that the
  // simulator's own message reaches the caller.
  EXPECT_NE(run.error.find("/no/such/host/file"), std::string::npos) << run.error;
}

}  // namespace
}  // namespace boardsim
