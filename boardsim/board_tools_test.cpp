// The stand-ins and wrappers: recording, failing on purpose, missing tools,
// the service manager and the two watchdogs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "board_run.h"
#include "board_test_support.h"

namespace boardsim {
namespace {

std::vector<std::string> ToolNames(const BoardRun& run) {
  std::vector<std::string> names;
  for (const ToolCall& call : run.calls) names.push_back(call.tool);
  return names;
}

const ToolCall* FindCall(const BoardRun& run, const std::string& tool) {
  for (const ToolCall& call : run.calls)
    if (call.tool == tool) return &call;
  return nullptr;
}

TEST(BoardTools, AFailingToolRecordsItsCallAndReturnsItsStatusWithoutWorking) {
  BOARDSIM_REQUIRE_ROOT();
  struct Case {
    std::string tool;
    int status;
    std::string script;  // prints the status, then whether the work was done
  };
  const Case cases[] = {
      {"nandwrite", 3, "flash_erase /dev/mtd1 0 0; nandwrite -p /dev/mtd1 /etc/passwd; echo $?; "
                       "head -c 4 /dev/mtd1 | od -An -tx1 | tr -d ' \\n'"},
      {"flash_erase", 4, "flash_erase /dev/mtd1 0 0; echo $?; head -c 4 /dev/mtd1"},
      {"touch", 6, "touch /etc/t; echo $?; test -e /etc/t && echo made || echo none"},
      {"rm", 7, "rm /etc/hostname; echo $?; test -e /etc/hostname && echo kept"},
      {"cp", 9, "cp /etc/hostname /etc/copy; echo $?; test -e /etc/copy && echo made || echo none"},
  };
  const char* expected[] = {"3\nffffffff", "4\nOLD ", "6\nnone\n", "7\nkept\n", "9\nnone\n"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    BoardSpec spec = ShellSpec(cases[i].script);
    spec.failingTools = {{cases[i].tool, cases[i].status}};
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.stdoutText, expected[i]) << cases[i].tool << ": " << run.stderrText;
    EXPECT_TRUE(FindCall(run, cases[i].tool)) << cases[i].tool;
  }
}

TEST(BoardTools, AFailingShellFailsSystemCalls) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec;
  spec.command = {"/bin/sh", "-c", "echo never"};
  spec.failingTools = {{"sh", 5}};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 5);
  EXPECT_EQ(run.stdoutText, "");
  EXPECT_EQ(run.ShellCommands(), (std::vector<std::string>{"echo never"}));
}

TEST(BoardTools, AMissingToolIsNotFoundByTheShellWhileTheHostKeepsIt) {
  BOARDSIM_REQUIRE_ROOT();
  for (const std::string tool : {"nandwrite", "touch", "systemctl", "pkill"}) {
    BoardSpec spec = ShellSpec(tool + " x; echo $?; test -e /usr/bin/" + tool + " || echo gone");
    spec.missingTools = {tool};
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.stdoutText, "127\ngone\n") << tool;
    EXPECT_NE(run.stderrText.find("not found"), std::string::npos) << run.stderrText;
    EXPECT_FALSE(FindCall(run, tool)) << tool;
    EXPECT_TRUE(run.changes.empty()) << run.changes[0];  // set-up, not the command's doing
  }
  struct stat st;
  EXPECT_EQ(stat("/usr/bin/touch", &st), 0);
}

TEST(BoardTools, ShellCommandsAndToolCallsAreRecordedInOrder) {
  BOARDSIM_REQUIRE_ROOT();
  BoardRun run = RunOnBoard(ShellSpec(
      "sh -c 'touch /tmp/ramdisk/a'; systemctl preset-all; sh -c \"ln -rs /etc/hostname /etc/h\"; "
      "systemctl mask user@example.com; rm /etc/h"));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(ToolNames(run), (std::vector<std::string>{"sh", "sh", "touch", "systemctl", "sh", "ln", "systemctl", "rm"}));
  std::vector<std::string> shell = run.ShellCommands();
  ASSERT_EQ(shell.size(), 3u);
  EXPECT_EQ(shell[1], "touch /tmp/ramdisk/a");
  EXPECT_EQ(shell[2], "ln -rs /etc/hostname /etc/h");
  EXPECT_EQ(run.calls[5].args, (std::vector<std::string>{"-rs", "/etc/hostname", "/etc/h"}));
  EXPECT_EQ(run.calls[6].args, (std::vector<std::string>{"mask", "user@example.com"}));
  for (size_t i = 1; i < run.calls.size(); ++i) EXPECT_LE(run.calls[i - 1].timeNs, run.calls[i].timeNs);
  // The wrapped tools did their real work.
  EXPECT_TRUE(Contains(run.changes, "A /tmp/ramdisk/a"));
  EXPECT_FALSE(Contains(run.changes, "A /etc/h"));
}

TEST(BoardTools, AShellScriptRunsThroughTheRecordingShell) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec = ShellSpec("chmod 755 /opt/script && /opt/script one 'two words'; echo $?");
  spec.files = {{"/opt/script", "#!/bin/sh\necho \"ran $1/$2\"\nexit 3\n"}};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "ran one/two words\n3\n");
  const ToolCall* script = nullptr;
  for (const ToolCall& call : run.calls)
    if (call.tool == "sh" && !call.args.empty() && call.args[0] == "/opt/script") script = &call;
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->args, (std::vector<std::string>{"/opt/script", "one", "two words"}));
}

TEST(BoardTools, TheServiceManagerRecordsTheSigintOfPkill) {
  BOARDSIM_REQUIRE_ROOT();
  BoardRun run = RunOnBoard(ShellSpec("pkill -SIGINT service-manager; echo $?; sleep 0.3"));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "0\n");
  std::vector<std::string> names = ToolNames(run);
  ASSERT_EQ(names, (std::vector<std::string>{"sh", "pkill", "service-manager"}));
  EXPECT_EQ(run.calls[2].args, (std::vector<std::string>{"SIGINT"}));
  EXPECT_FALSE(Contains(run.processesLeft, "service-manager"));

  BoardRun untouched = RunOnBoard(ShellSpec("true"));
  ASSERT_TRUE(untouched.ok) << untouched.error;
  EXPECT_TRUE(Contains(untouched.processesLeft, "service-manager"));

  BoardSpec spec = ShellSpec("pkill -SIGINT service-manager; echo $?");
  spec.serviceManager = false;
  BoardRun without = RunOnBoard(spec);
  ASSERT_TRUE(without.ok) << without.error;
  EXPECT_EQ(without.stdoutText, "1\n");
  EXPECT_FALSE(Contains(without.processesLeft, "service-manager"));
}

TEST(BoardTools, TheWatchdogDaemonGoesOnWhileAKilledWatchdogProgramIsGone) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec = ShellSpec(
      "/tmp/wdprog & sleep 0.2; pkill -9 wdprog; echo $?; sleep 0.1; watchdog /dev/watchdog -T 5; echo $?");
  spec.watchdogProgram = "/tmp/wdprog";
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "0\n0\n");
  EXPECT_TRUE(FindCall(run, "/tmp/wdprog"));
  const ToolCall* daemon = FindCall(run, "watchdog");
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->args, (std::vector<std::string>{"/dev/watchdog", "-T", "5"}));
  EXPECT_TRUE(Contains(run.processesLeft, "watchdog"));
  EXPECT_FALSE(Contains(run.processesLeft, "wdprog"));
}

TEST(BoardTools, AWatchdogProgramNobodyKillsIsStillRunning) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec = ShellSpec("/usr/local/bin/wd-program & sleep 0.2");
  spec.watchdogProgram = "/usr/local/bin/wd-program";
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(Contains(run.processesLeft, "wd-program"));
  EXPECT_TRUE(FindCall(run, "/usr/local/bin/wd-program"));
  EXPECT_TRUE(run.changes.empty());  // installing it was set-up
}

}  // namespace
}  // namespace boardsim
