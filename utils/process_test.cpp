#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "utils/test_temp_dir.h"

namespace norv::upgrader::process {
namespace {

using testutil::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when this process has no child at all, so none can be a zombie.
bool NoChildren() {
  int status;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RunProgramTest, ArgumentsArriveSeparatelyAndUnchanged) {
  TempDir dir;
  std::string out = dir / "args";
  // Spaces, shell syntax and an empty argument: none is split or expanded.
  int status = RunProgram({"sh", "-c", "printf '[%s]' \"$@\" > \"$0\"", out, "a b  c", "$(echo x); *", ""});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(out), "[a b  c][$(echo x); *][]");
}

TEST(RunProgramTest, ReportsTheWaitStatus) {
  int status = RunProgram({"sh", "-c", "exit 3"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  status = RunProgram({"/bin/true"});
  EXPECT_EQ(status, 0);

  status = RunProgram({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(NoChildren());
}

TEST(RunProgramTest, ProgramThatCannotStartGivesMinusOne) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("not-executable", "#!/bin/sh\n", 0644));
  EXPECT_EQ(RunProgram({}), -1);
  EXPECT_EQ(RunProgram({dir / "missing"}), -1);
  EXPECT_EQ(RunProgram({"norv-no-such-program-on-path"}), -1);
  EXPECT_EQ(RunProgram({dir / "not-executable"}), -1);
  EXPECT_EQ(RunProgram({dir.path()}), -1);
  EXPECT_TRUE(NoChildren());
}

TEST(RunProgramTest, ExitStatus127OfARealProgramIsNotAStartFailure) {
  int status = RunProgram({"sh", "-c", "exit 127"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(StartProgramTest, ReturnsAtOnceAndLeavesNoChild) {
  TempDir dir;
  std::string fifo = dir / "fifo";
  std::string out = dir / "out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The program blocks until this test writes into the fifo: if StartProgram
  // waited for it, the test would never get there.
  alarm(30);
  // Disarmed however the test ends, so that it cannot kill a later one.
  struct AlarmGuard {
    ~AlarmGuard() { alarm(0); }
  } alarmGuard;
  ASSERT_TRUE(StartProgram({"sh", "-c", "cat \"$0\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", fifo, out}));
  EXPECT_TRUE(NoChildren());
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);
  for (int i = 0; i < 1000 && access(out.c_str(), F_OK) != 0; ++i) usleep(10000);
  EXPECT_EQ(ReadFile(out), "hello");
  EXPECT_TRUE(NoChildren());
}

TEST(StartProgramTest, ProgramThatCannotStartIsReported) {
  TempDir dir;
  EXPECT_FALSE(StartProgram({}));
  EXPECT_FALSE(StartProgram({dir / "missing"}));
  EXPECT_FALSE(StartProgram({"norv-no-such-program-on-path"}));
  EXPECT_TRUE(NoChildren());
}

// A program run directly has its statuses as they are; a command of the
// shell has the shell's reports of a program that never ran or was killed.
TEST(ProgramFailureTest, TheShellsReportsCountOnlyForItsCommands) {
  struct Case {
    int status;
    const char* direct;
    const char* byShell;
  };
  const Case cases[] = {
      {0, "", ""},
      {-1, "could not be started", "could not be started"},
      {1 << 8, "failed with status 1", "failed with status 1"},
      {126 << 8, "failed with status 126", "could not be started"},
      {127 << 8, "failed with status 127", "could not be started"},
      {128 << 8, "failed with status 128", "failed with status 128"},
      {(128 + 9) << 8, "failed with status 137", "was killed by signal 9"},
      {255 << 8, "failed with status 255", "failed with status 255"},
      {SIGKILL, "was killed by signal 9", "was killed by signal 9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgramFailure(c.status, false), c.direct) << c.status;
    EXPECT_EQ(ProgramFailure(c.status, true), c.byShell) << c.status;
  }
}

}  // namespace
}  // namespace norv::upgrader::process
