// The board's files: the board-type node, the size of "/", set-up steps,
// host binds, collected paths and the change list.
#include <inttypes.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "boardsim/board_run.h"
#include "boardsim/board_test_support.h"

namespace boardsim {
namespace {

TEST(BoardFs, TheBoardTypeNodeIsWhatTheCaseChooses) {
  BOARDSIM_REQUIRE_ROOT();
  // Prints the node's kind or its content, then the status of reading it. The dot after the
  // content makes a trailing newline visible: "30\n" puts the dot on its own line, while "  32x"
  // has it directly behind.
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
  // 32 MiB for the root, of which the command fills 4 MiB, or 4194304 bytes, between two readings
  // of the free space.
  const uint64_t size = 32u << 20, written = 4u << 20;
  BoardSpec spec = ShellSpec(Probe() + " statvfs /; " + Probe() + " fill /var/big " + std::to_string(written) +
                             "; " + Probe() + " statvfs /; " + Probe() + " statvfs /tmp");
  spec.rootSize = size;
  spec.tmpSize = 8u << 20;
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  uint64_t freeBefore = 0, freeAfter = 0, freeTmp = 0;
  // One number from each statvfs call, in the script's order: the root before, the root after,
  // then /tmp.
  ASSERT_EQ(sscanf(run.stdoutText.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu64, &freeBefore, &freeAfter, &freeTmp), 3)
      << run.stdoutText;
  EXPECT_LE(freeBefore, size);
  EXPECT_GT(freeBefore, size - (1u << 20));  // the set-up takes little
  // The file system may need some space of its own for the file, so 64 KiB of difference is
  // allowed.
  EXPECT_NEAR(static_cast<double>(freeBefore - freeAfter), static_cast<double>(written), 64 * 1024);
  // Exactly the chosen 8 MiB: /tmp has its own size and is not charged for the file in /var.
  EXPECT_EQ(freeTmp, 8u << 20);
  EXPECT_TRUE(Contains(run.changes, "A /var/big"));
}

TEST(BoardFs, OnlyADurableRootLetsSyncsReachTheDisk) {
  BOARDSIM_REQUIRE_ROOT();
  for (bool durable : {false, true}) {
    // Counts the mounts at "/" that are overlays with the volatile option, under which the kernel
    // leaves out syncs to the upper layer. Finding none makes grep exit 1, so the test looks at
    // the printed count and not at the exit status.
    BoardSpec spec = ShellSpec("grep -c ' / / .* - overlay .*volatile' /proc/self/mountinfo");
    spec.durable = durable;
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.stdoutText, durable ? "0\n" : "1\n") << "durable " << durable;
  }
}

TEST(BoardFs, AFullRootRefusesWrites) {
  BOARDSIM_REQUIRE_ROOT();
  // 3000000 bytes do not fit into 2 MiB, which is 2097152, so the probe has to report failure.
  BoardSpec spec = ShellSpec(Probe() + " fill /var/big 3000000; echo $?");
  spec.rootSize = 2u << 20;
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "1\n");
}

TEST(BoardFs, SetUpStepsShapeTheBoardBeforeTheCommand) {
  BOARDSIM_REQUIRE_ROOT();
  // Entries of the host's root, which the board shows below its overlay.
  RootFsDir host;
  // An entry on another file system would not appear in the board's root, and the removal below
  // would then seem to work without having done anything.
  ASSERT_TRUE(host.OnTheRootFileSystem()) << host.path();
  const std::string removed = host / "removed", closed = host / "closed";
  ASSERT_TRUE(WriteFile(removed, "host\n") && mkdir(closed.c_str(), 0700) == 0);
  ASSERT_TRUE(HostHas(removed) && HostHas(closed));
  // The literal is split because E is a hex digit and would be taken into the \x7f escape. The
  // explicit length of 8 keeps the two zero bytes, where a plain C string would end.
  std::string binary("\x7f" "ELF\0\0\xff\n", 8);
  BoardSpec spec = ShellSpec(
      "test -e " + removed + " || echo removed; od -An -c /tmp/ramdisk/blob | tr -s ' '; readlink /var/log; "
      "test -d /opt/a/b && echo dir; stat -c %a " + closed + "; /usr/bin/copied-probe statvfs / >/dev/null && echo ran");
  // One of each kind of set-up step; the script prints one result for each, so a wrong line in the
  // output points to the step.
  spec.removals = {removed};
  spec.copies = {{Probe(), "/usr/bin/copied-probe"}};
  spec.files = {{"/tmp/ramdisk/blob", binary}};
  spec.links = {{"/var/log", "/run/log"}};
  spec.directories = {"/opt/a/b", closed};  // an existing directory gets the mode too
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "removed\n 177 E L F \\0 \\0 377 \\n\n/run/log\ndir\n755\nran\n") << run.stderrText;
  // The set-up must not show up as changes, and the command itself only reads.
  EXPECT_TRUE(run.changes.empty()) << run.changes[0];
  // The removal and the new mode 755 apply to the board's view alone: on the host the file is
  // still there and the directory still has 0700.
  EXPECT_EQ(HostContent(removed), "host\n");
  struct stat st;
  ASSERT_EQ(stat(closed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(BoardFs, ABoundHostDirectoryIsVisibleAndReadOnly) {
  BOARDSIM_REQUIRE_ROOT();
  // Under /tmp: hidden by the board's own /tmp, shown only by the bind.
  norv::testutil::TempDir bound("/tmp/boardsim-bind.XXXXXX");
  const std::string& dir = bound.path();
  ASSERT_TRUE(WriteFile(dir + "/file", "host\n"));
  BoardSpec spec = ShellSpec("cat " + dir + "/file; echo x > " + dir + "/new 2>/dev/null || echo read-only");
  spec.binds = {dir};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "host\nread-only\n");
  struct stat st;
  // Checked from the host as well, so that a write which got through the bind would be noticed.
  EXPECT_NE(lstat((dir + "/new").c_str(), &st), 0);
  std::string error;
  EXPECT_TRUE(RemoveTree(dir, error)) << error;
}

TEST(BoardFs, CollectedPathsKeepTypeModeTargetAndContent) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec = ShellSpec(
      "mkdir -p /etc/c/sub && printf one > /etc/c/one && chmod 600 /etc/c/one && ln -s one /etc/c/link && "
      "printf two > /etc/c/sub/two && chmod 750 /etc/c/sub && printf t > /tmp/ramdisk/t");
  // The last path never exists on the board; collecting it must not fail the run.
  spec.collect = {"/etc/c", "/tmp/ramdisk/t", "/no/such/path"};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
  std::string dir = run.Collected("/etc/c");
  ASSERT_FALSE(dir.empty());
  struct stat st;
  // lstat, so that an entry's own type and mode are examined and a link is not followed.
  ASSERT_EQ(lstat((dir + "/one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(HostContent(dir + "/one"), "one");
  // readlink adds no terminator; the zeroed array and the one byte held back supply it.
  char target[64] = {};
  ASSERT_GT(readlink((dir + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "one");
  ASSERT_EQ(lstat((dir + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(HostContent(dir + "/sub/two"), "two");
  EXPECT_EQ(HostContent(run.Collected("/tmp/ramdisk/t")), "t");
  // A path that was asked for but absent and one never asked for give the same empty answer.
  EXPECT_EQ(run.Collected("/no/such/path"), "");
  EXPECT_EQ(run.Collected("/etc/never-collected"), "");
}

TEST(BoardFs, TheChangeListShowsTheCommandsWorkOnly) {
  BOARDSIM_REQUIRE_ROOT();
  // Entries of the host's root, which the board shows below its overlay.
  RootFsDir host;
  ASSERT_TRUE(host.OnTheRootFileSystem()) << host.path();
  const std::string lowerFile = host / "file", lowerDir = host / "dir";
  ASSERT_TRUE(WriteFile(lowerFile, "host\n") && mkdir(lowerDir.c_str(), 0755) == 0);
  ASSERT_TRUE(HostHas(lowerFile) && HostHas(lowerDir));
  // Each step produces one kind of change: a new file, an append, removals of host and set-up
  // files, a new mode, and a directory made and one removed.
  BoardSpec spec = ShellSpec(
      "echo added > /etc/added; echo more >> /etc/setup-changed; rm " + lowerFile + " /etc/setup-gone; "
      "echo x > /tmp/ramdisk/new; rm /tmp/ud1; chmod 700 " + lowerDir + "; mkdir " + host / "new" + "; touch " +
      host / "new/f" + "; rm -r /etc/dir");
  // /etc/setup-kept is not touched by the command and so must be missing from the list.
  spec.files = {{"/etc/setup-kept", "k"}, {"/etc/setup-changed", "c"}, {"/etc/setup-gone", "g"},
                {"/tmp/ud1", "u"}, {"/etc/dir/one", "1"}, {"/etc/dir/two", "2"}};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.exitStatus, 0) << run.stderrText;
  // A removed directory counts once, without its files one and two, while a new directory and the
  // file in it each get a line. A change of mode alone is an M.
  std::vector<std::string> expected = {
      "A /etc/added", "D /etc/dir", "M /etc/setup-changed", "D /etc/setup-gone", "A /tmp/ramdisk/new",
      "D /tmp/ud1", "M " + lowerDir, "D " + lowerFile, "A " + host / "new", "A " + host / "new/f"};
  // Sorted by path, whatever the kind.
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return a.substr(2) < b.substr(2); });
  EXPECT_EQ(run.changes, expected);
}

}  // namespace
}  // namespace boardsim
