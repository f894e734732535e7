// The board's files: the board-type node, the size of "/", set-up steps,
// host binds, collected paths and the change list.
#include <inttypes.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board_run.h"
#include "board_test_support.h"

namespace boardsim {
namespace {

TEST(BoardFs, TheBoardTypeNodeIsWhatTheCaseChooses) {
  BOARDSIM_REQUIRE_ROOT();
  const std::string script =
      "n=/sys/kernel/tarnix/board; if test -d $n; then echo dir; elif test -f $n; then cat $n; echo .; "
      "else echo missing; fi; cat $n >/dev/null 2>&1; echo $?";
  struct Case {
    BoardNode node;
    std::string text;
    std::string output;
  };
  const Case cases[] = {
      {BoardNode::Text, "30\n", "30\n.\n0\n"},
      {BoardNode::Text, "  32x", "  32x.\n0\n"},
      {BoardNode::Text, "", ".\n0\n"},
      {BoardNode::Missing, "", "missing\n1\n"},
      {BoardNode::Directory, "", "dir\n1\n"},
  };
  for (const Case& c : cases) {
    BoardSpec spec = ShellSpec(script);
    spec.boardNode = c.node;
    spec.boardText = c.text;
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.stdoutText, c.output) << static_cast<int>(c.node) << " " << c.text;
  }
}

TEST(BoardFs, RootSizeSetsTheFreeSpaceOfTheRoot) {
  BOARDSIM_REQUIRE_ROOT();
  const uint64_t size = 32u << 20, written = 4u << 20;
  BoardSpec spec = ShellSpec(Probe() + " statvfs /; " + Probe() + " fill /var/big " + std::to_string(written) +
                             "; " + Probe() + " statvfs /; " + Probe() + " statvfs /tmp");
  spec.rootSize = size;
  spec.tmpSize = 8u << 20;
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  uint64_t freeBefore = 0, freeAfter = 0, freeTmp = 0;
  ASSERT_EQ(sscanf(run.stdoutText.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64, &freeBefore, &freeAfter, &freeTmp), 3)
      << run.stdoutText;
  EXPECT_LE(freeBefore, size);
  EXPECT_GT(freeBefore, size - (1u << 20));  // the set-up takes little
  EXPECT_NEAR(static_cast<double>(freeBefore - freeAfter), static_cast<double>(written), 64 * 1024);
  EXPECT_EQ(freeTmp, 8u << 20);
  EXPECT_TRUE(Contains(run.changes, "A /var/big"));
}

TEST(BoardFs, OnlyADurableRootLetsSyncsReachTheDisk) {
  BOARDSIM_REQUIRE_ROOT();
  for (bool durable : {false, true}) {
    BoardSpec spec = ShellSpec("grep -c ' / / .* - overlay .*volatile' /proc/self/mountinfo");
    spec.durable = durable;
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.stdoutText, durable ? "0\n" : "1\n") << "durable " << durable;
  }
}

TEST(BoardFs, AFullRootRefusesWrites) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec = ShellSpec(Probe() + " fill /var/big 3000000; echo $?");
  spec.rootSize = 2u << 20;
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "1\n");
}

TEST(BoardFs, SetUpStepsShapeTheBoardBeforeTheCommand) {
  BOARDSIM_REQUIRE_ROOT();
  std::string binary("\x7f" "ELF\0\0\xff\n", 8);
  BoardSpec spec = ShellSpec(
      "test -e /etc/hostname || echo removed; od -An -c /tmp/ramdisk/blob | tr -s ' '; readlink /var/log; "
      "test -d /opt/a/b && echo dir; /usr/bin/copied-probe statvfs / >/dev/null && echo ran");
  spec.removals = {"/etc/hostname"};
  spec.copies = {{Probe(), "/usr/bin/copied-probe"}};
  spec.files = {{"/tmp/ramdisk/blob", binary}};
  spec.links = {{"/var/log", "/run/log"}};
  spec.directories = {"/opt/a/b"};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "removed\n 177 E L F \\0 \\0 377 \\n\n/run/log\ndir\nran\n") << run.stderrText;
  EXPECT_TRUE(run.changes.empty()) << run.changes[0];
}

TEST(BoardFs, ABoundHostDirectoryIsVisibleAndReadOnly) {
  BOARDSIM_REQUIRE_ROOT();
  std::string pattern = "/tmp/boardsim-bind.XXXXXX";  // under /tmp: hidden by the board's own /tmp
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::string dir = pattern;
  ASSERT_TRUE(WriteFile(dir + "/file", "host\n"));
  BoardSpec spec = ShellSpec("cat " + dir + "/file; echo x > " + dir + "/new 2>/dev/null || echo read-only");
  spec.binds = {dir};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "host\nread-only\n");
  struct stat st;
  EXPECT_NE(lstat((dir + "/new").c_str(), &st), 0);
  std::string error;
  EXPECT_TRUE(RemoveTree(dir, error)) << error;
}

TEST(BoardFs, CollectedPathsKeepTypeModeTargetAndContent) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec = ShellSpec(
      "mkdir -p /etc/c/sub && printf one > /etc/c/one && chmod 600 /etc/c/one && ln -s one /etc/c/link && "
      "printf two > /etc/c/sub/two && chmod 750 /etc/c/sub && printf t > /tmp/ramdisk/t");
  spec.collect = {"/etc/c", "/tmp/ramdisk/t", "/no/such/path"};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
  std::string dir = run.Collected("/etc/c");
  ASSERT_FALSE(dir.empty());
  struct stat st;
  ASSERT_EQ(lstat((dir + "/one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(HostContent(dir + "/one"), "one");
  char target[64] = {};
  ASSERT_GT(readlink((dir + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "one");
  ASSERT_EQ(lstat((dir + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(HostContent(dir + "/sub/two"), "two");
  EXPECT_EQ(HostContent(run.Collected("/tmp/ramdisk/t")), "t");
  EXPECT_EQ(run.Collected("/no/such/path"), "");
  EXPECT_EQ(run.Collected("/etc/never-collected"), "");
}

TEST(BoardFs, TheChangeListShowsTheCommandsWorkOnly) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec = ShellSpec(
      "echo added > /etc/added; echo more >> /etc/setup-changed; rm /etc/hostname /etc/setup-gone; "
      "echo x > /tmp/ramdisk/new; rm /tmp/ud1; chmod 700 /opt; mkdir /var/d; touch /var/d/f; rm -r /etc/dir");
  spec.files = {{"/etc/setup-kept", "k"}, {"/etc/setup-changed", "c"}, {"/etc/setup-gone", "g"},
                {"/tmp/ud1", "u"}, {"/etc/dir/one", "1"}, {"/etc/dir/two", "2"}};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
  EXPECT_EQ(run.changes, (std::vector<std::string>{
                             "A /etc/added", "D /etc/dir", "D /etc/hostname", "M /etc/setup-changed",
                             "D /etc/setup-gone", "M /opt", "A /tmp/ramdisk/new", "D /tmp/ud1", "A /var/d",
                             "A /var/d/f"}));
}

}  // namespace
}  // namespace boardsim
