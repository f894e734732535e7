// The stand-ins and wrappers: recording, failing on purpose, missing tools,
// the service manager and the two watchdogs.
#include <gtest/gtest.h>

#include "boardsim/board_run.h"
#include "boardsim/board_test_support.h"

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
  // A file of the host's root, which the board shows below its overlay.
  RootFsDir host;
  ASSERT_TRUE(host.OnTheRootFileSystem()) << host.path();
  const std::string file = host / "file";
  ASSERT_TRUE(WriteFile(file, "host\n") && HostHas(file));
  struct Case {
    std::string tool;
    int status;
    std::string script;  // prints the status, then whether the work was done
    std::string output;
  };
  const Case cases[] = {
      {"nandwrite", 3, "flash_erase /dev/mtd1 0 0; nandwrite -p /dev/mtd1 /etc/passwd; echo $?; "
                       "head -c 4 /dev/mtd1 | od -An -tx1 | tr -d ' \\n'", "3\nffffffff"},
      {"flash_erase", 4, "flash_erase /dev/mtd1 0 0; echo $?; head -c 4 /dev/mtd1", "4\nOLD "},
      {"touch", 6, "touch /etc/t; echo $?; test -e /etc/t && echo made || echo none", "6\nnone\n"},
      {"rm", 7, "rm " + file + "; echo $?; test -e " + file + " && echo kept", "7\nkept\n"},
      {"cp", 9, "cp " + file + " /etc/copy; echo $?; test -e /etc/copy && echo made || echo none", "9\nnone\n"},
  };
  for (const Case& c : cases) {
    BoardSpec spec = ShellSpec(c.script);
    spec.failingTools = {{c.tool, c.status}};
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.stdoutText, c.output) << c.tool << ": " << run.stderrText;
    EXPECT_TRUE(FindCall(run, c.tool)) << c.tool;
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

// The host paths of a program in the directories the board takes tools from.
std::vector<std::string> HostCopies(const std::string& tool) {
  std::vector<std::string> paths;
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (HostHas(dir + tool)) paths.push_back(dir + tool);
  }
  return paths;
}

TEST(BoardTools, AMissingToolIsNotFoundByTheShellWhileTheHostKeepsIt) {
  BOARDSIM_REQUIRE_ROOT();
  struct Case {
    std::string tool;
    // touch comes with every system, and the board's pkill wraps the host's:
    // the board must hide the host's program.
    bool onEveryHost;
  };
  const Case cases[] = {{"nandwrite", false}, {"systemctl", false}, {"touch", true}, {"pkill", true}};
  for (const Case& c : cases) {
    const std::vector<std::string> hostCopies = HostCopies(c.tool);
    ASSERT_TRUE(!c.onEveryHost || !hostCopies.empty()) << c.tool << " is not on the host";
    // command -v looks on the whole PATH, the stand-ins' directory included.
    BoardSpec spec = ShellSpec(c.tool + " x; echo $?; command -v " + c.tool + " || echo gone");
    spec.missingTools = {c.tool};
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.stdoutText, "127\ngone\n") << c.tool;
    EXPECT_NE(run.stderrText.find("not found"), std::string::npos) << run.stderrText;
    EXPECT_FALSE(FindCall(run, c.tool)) << c.tool;
    EXPECT_TRUE(run.changes.empty()) << run.changes[0];  // set-up, not the command's doing
    EXPECT_EQ(HostCopies(c.tool), hostCopies) << c.tool;
  }
}

TEST(BoardTools, ShellCommandsAndToolCallsAreRecordedInOrder) {
  BOARDSIM_REQUIRE_ROOT();
  BoardRun run = RunOnBoard(ShellSpec(
      "sh -c 'touch /tmp/ramdisk/a'; systemctl preset-all; sh -c \"ln -rs /tmp/ramdisk/a /etc/h\"; "
      "systemctl mask user@example.com; rm /etc/h"));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(ToolNames(run), (std::vector<std::string>{"sh", "sh", "touch", "systemctl", "sh", "ln", "systemctl", "rm"}));
  std::vector<std::string> shell = run.ShellCommands();
  ASSERT_EQ(shell.size(), 3u);
  EXPECT_EQ(shell[1], "touch /tmp/ramdisk/a");
  EXPECT_EQ(shell[2], "ln -rs /tmp/ramdisk/a /etc/h");
  EXPECT_EQ(run.calls[5].args, (std::vector<std::string>{"-rs", "/tmp/ramdisk/a", "/etc/h"}));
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

// Waits (bounded) until a process named NAME runs: its name is set by its exec.
std::string UntilRunning(const std::string& name) {
  return "i=0; until pgrep -x " + name + " >/dev/null || [ $i -ge 1000 ]; do sleep 0.01; i=$((i+1)); done";
}

// The run ends right after the signals: the board waits for their records.
TEST(BoardTools, TheServiceManagerRecordsEachSignalAndStopsAtTheFirstThatEndsIt) {
  BOARDSIM_REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> sent;  // in rising order, which is also the order of handling
    std::vector<std::string> recorded;
    bool endsIt;
  };
  const Case cases[] = {
      {{"SIGQUIT"}, {"SIGQUIT"}, true},
      {{"SIGUSR1", "SIGUSR2"}, {"SIGUSR1", "SIGUSR2"}, false},
      {{"SIGUSR1", "SIGUSR2", "SIGTERM"}, {"SIGUSR1", "SIGUSR2", "SIGTERM"}, true},
  };
  for (const Case& c : cases) {
    std::string script;
    for (const std::string& sig : c.sent) script += "pkill -" + sig + " service-manager; echo $?; ";
    BoardRun run = RunOnBoard(ShellSpec(script));
    ASSERT_TRUE(run.ok) << run.error;
    std::string statuses;
    for (size_t i = 0; i < c.sent.size(); ++i) statuses += "0\n";
    EXPECT_EQ(run.stdoutText, statuses) << script;
    std::vector<std::string> records;
    for (const ToolCall& call : run.calls)
      if (call.tool == "service-manager") records.insert(records.end(), call.args.begin(), call.args.end());
    EXPECT_EQ(records, c.recorded) << script;
    EXPECT_EQ(Contains(run.processesLeft, "service-manager"), !c.endsIt) << script;
  }
}

TEST(BoardTools, TheServiceManagerRecordsTheSigintOfPkill) {
  BOARDSIM_REQUIRE_ROOT();
  BoardRun run = RunOnBoard(ShellSpec("pkill -SIGINT service-manager; echo $?"));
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

// Here the service manager is stopped when the signal comes and is let go
// on only once the command has ended: the board still waits for its record.
TEST(BoardTools, AServiceManagerSignalledAtTheEndIsAwaited) {
  BOARDSIM_REQUIRE_ROOT();
  BoardRun run = RunOnBoard(ShellSpec(
      "pkill -STOP service-manager; pkill -INT service-manager; "
      "(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; pkill -CONT service-manager) & exit 0"));
  ASSERT_TRUE(run.ok) << run.error;
  const ToolCall* record = FindCall(run, "service-manager");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, (std::vector<std::string>{"SIGINT"}));
  EXPECT_FALSE(Contains(run.processesLeft, "service-manager"));
}

TEST(BoardTools, TheWatchdogDaemonGoesOnWhileAKilledWatchdogProgramIsGone) {
  BOARDSIM_REQUIRE_ROOT();
  // pkill waits for the start record of the program it may kill.
  BoardSpec spec = ShellSpec("/tmp/wdprog & " + UntilRunning("wdprog") +
                             "; pkill -9 wdprog; echo $?; watchdog /dev/watchdog -T 5; echo $?");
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
  // The command ends once the program runs; the board waits for its record.
  BoardSpec spec = ShellSpec("/usr/local/bin/wd-program one & " + UntilRunning("wd-program"));
  spec.watchdogProgram = "/usr/local/bin/wd-program";
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(Contains(run.processesLeft, "wd-program"));
  const ToolCall* start = FindCall(run, "/usr/local/bin/wd-program");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->args, (std::vector<std::string>{"one"}));
  EXPECT_TRUE(run.changes.empty());  // installing it was set-up
}

}  // namespace
}  // namespace boardsim
