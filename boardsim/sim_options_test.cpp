/*
 * Runs whole command lines through ParseOptions and checks the fields they fill, or that they are
 * refused with a message. One long line covers the ordinary options; the kill and failure options
 * have a test of their own because they must agree on one program. The refused lines are tables in
 * which each row is meant to break one rule, with a valid "-- true" at the end where the command
 * is not the point.
 */
#include "boardsim/sim_options.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace boardsim {
namespace {

// Drops the help flag, which only the last test looks at.
bool Parse(std::vector<std::string> args, SimOptions& options, std::string& error) {
  bool help = false;
  return ParseOptions(args, options, help, error);
}

TEST(SimOptions, ReadsEveryOption) {
  SimOptions o;
  std::string error;
  // Several values hold their own separator a second time: "/host/a:/board:b", "/etc/x=a=b" and
  // "A=1=2" must split at the first one only. The sizes cover a suffix and a plain number, 131072
  // being exactly one erase block.
  ASSERT_TRUE(Parse({"--board-text", "32\n", "--root-size", "64M", "--tmp-size", "1G", "--mtd0-size", "256K",
                     "--mtd1-size", "131072", "--copy", "/host/a:/board:b", "--write", "/etc/x=a=b",
                     "--write-from", "/etc/y=/host/y", "--link", "/var/log=/run/log", "--mkdir", "/opt/d",
                     "--remove", "/etc/hostname", "--bind", "/tmp/build", "--fail", "nandwrite=3",
                     "--missing", "pkill", "--no-service-manager", "--watchdog-program", "/tmp/wd",
                     "--collect", "/etc", "--timeout", "5", "--result-dir", "/r", "--env", "A=1=2",
                     "--summary", "--durable", "--", "/bin/prog", "--timeout", "x"},
                    o, error))
      << error;
  EXPECT_EQ(o.nodeText, "32\n");
  EXPECT_EQ(o.rootSize, 64u << 20);
  EXPECT_TRUE(o.durable);
  EXPECT_EQ(o.tmpSize, 1u << 30);
  EXPECT_EQ(o.mtd0Size, 256u << 10);
  EXPECT_EQ(o.mtd1Size, 131072u);
  // Six options of different kinds land in one list, so the indexes below follow their order on
  // the command line: copy, write, write-from, link, mkdir, remove.
  ASSERT_EQ(o.setup.size(), 6u);
  EXPECT_EQ(o.setup[0].kind, SetupAction::Kind::Copy);
  EXPECT_EQ(o.setup[0].value, "/host/a");
  EXPECT_EQ(o.setup[0].boardPath, "/board:b");
  EXPECT_EQ(o.setup[1].boardPath, "/etc/x");
  EXPECT_EQ(o.setup[1].value, "a=b");
  EXPECT_EQ(o.setup[3].kind, SetupAction::Kind::Link);
  EXPECT_EQ(o.setup[3].value, "/run/log");
  EXPECT_EQ(o.setup[5].kind, SetupAction::Kind::Remove);
  EXPECT_EQ(o.binds, (std::vector<std::string>{"/tmp/build"}));
  EXPECT_EQ(o.failing.at("nandwrite"), 3);
  EXPECT_EQ(o.missing, (std::vector<std::string>{"pkill"}));
  EXPECT_FALSE(o.serviceManager);
  EXPECT_EQ(o.watchdogProgram, "/tmp/wd");
  EXPECT_EQ(o.timeoutSeconds, 5u);
  EXPECT_EQ(o.env[0], (std::pair<std::string, std::string>{"A", "1=2"}));
  EXPECT_TRUE(o.summary);
  // The "--timeout" after "--" belongs to the command; read as an option, its "x" would have been
  // refused.
  EXPECT_EQ(o.command, (std::vector<std::string>{"/bin/prog", "--timeout", "x"}));
}

TEST(SimOptions, KillPointsAndFailedCallsOfOneProgram) {
  SimOptions o;
  std::string error;
  // The program name contains a colon, so these values parse only when the fields are taken from
  // the right. One errno is given by name and the other by number; 5 is EIO on Linux.
  ASSERT_TRUE(Parse({"--kill-at", "/usr/bin/a:b:7", "--fail-at", "/usr/bin/a:b:3:ENOSPC", "--fail-calls",
                     "/usr/bin/a:b:fsync,write:12:5", "--", "true"},
                    o, error))
      << error;
  EXPECT_EQ(o.killProgram, "/usr/bin/a:b");
  EXPECT_EQ(o.killAtCall, 7u);
  EXPECT_EQ(o.failAtCall, 3u);
  EXPECT_EQ(o.failAtErrno, ENOSPC);
  EXPECT_EQ(o.failCalls, (std::vector<std::string>{"fsync", "write"}));
  EXPECT_EQ(o.failCallsFrom, 12u);
  EXPECT_EQ(o.failCallsErrno, EIO);

  // Beyond the cases noted in the rows: EWHAT is not in the table of names, 4096 is one above the
  // highest number, "write," ends in an empty name, and the last row asks for the calls of two
  // programs.
  const std::vector<std::vector<std::string>> bad = {
      {"--fail-at", "/usr/bin/a:3", "--", "true"},             // no errno
      {"--fail-at", "/usr/bin/a:0:EIO", "--", "true"},         // calls count from 1
      {"--fail-at", "/usr/bin/a:3:EWHAT", "--", "true"},
      {"--fail-at", "/usr/bin/a:3:4096", "--", "true"},
      {"--fail-at", "a:3:EIO", "--", "true"},                  // not a board path
      {"--fail-calls", "/usr/bin/a:write:EIO", "--", "true"},  // no first call
      {"--fail-calls", "/usr/bin/a:write,:1:EIO", "--", "true"},
      {"--count-calls", "/usr/bin/a", "--fail-at", "/usr/bin/b:1:EIO", "--", "true"},
  };
  for (const auto& args : bad) {
    // Fresh options for each row matter here: a program name kept from an earlier row could make a
    // later one fail for the wrong reason.
    SimOptions other;
    EXPECT_FALSE(Parse(args, other, error)) << args[1];
    EXPECT_FALSE(error.empty());
  }
}

TEST(SimOptions, BoardNodeKinds) {
  SimOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"--board-directory", "--", "true"}, o, error));
  EXPECT_EQ(o.node, NodeKind::Directory);
  // Parses into the same object again, which shows that a later choice of node replaces the
  // earlier one.
  ASSERT_TRUE(Parse({"--board-missing", "--", "true"}, o, error));
  EXPECT_EQ(o.node, NodeKind::Missing);
}

TEST(SimOptions, RejectsBadCommandLines) {
  // Without "--" the word "true" is itself read as an option and is unknown. Status 256 is one
  // above the range, "/no-board-path" has no colon to split at, "/tmp/" names a directory rather
  // than a file, and the final "--collect" has no argument left to take.
  const std::vector<std::vector<std::string>> bad = {
      {"true"},                                  // no "--"
      {"--"},                                    // no command
      {"--frobnicate", "--", "true"},
      {"--mtd0-size", "1000", "--", "true"},     // not whole erase blocks
      {"--mtd1-size", "0", "--", "true"},
      {"--root-size", "12X", "--", "true"},
      {"--tmp-size", "0", "--", "true"},
      {"--fail", "nandwrite", "--", "true"},
      {"--fail", "nandwrite=256", "--", "true"},
      {"--write", "relative=x", "--", "true"},
      {"--copy", "/no-board-path", "--", "true"},
      {"--missing", "/usr/bin/rm", "--", "true"},
      {"--watchdog-program", "/tmp/", "--", "true"},
      {"--timeout", "soon", "--", "true"},
      {"--collect"},
  };
  for (const auto& args : bad) {
    SimOptions o;
    // A new string for each row, so the message tested below must come from that row.
    std::string error;
    EXPECT_FALSE(Parse(args, o, error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

TEST(SimOptions, HelpNamesEveryOption) {
  SimOptions o;
  bool help = false;
  std::string error;
  // Help succeeds although no command is given.
  ASSERT_TRUE(ParseOptions({"--help"}, o, help, error));
  EXPECT_TRUE(help);
  std::string usage = UsageText();
  // This list is separate from the parser, so a new option has to be added here as well before its
  // help text is checked.
  for (const char* option : {"--board-text", "--board-missing", "--board-directory", "--root-size", "--tmp-size",
                             "--mtd0-size", "--mtd1-size", "--copy", "--write", "--write-from", "--link",
                             "--mkdir", "--remove", "--bind", "--fail", "--missing", "--no-service-manager",
                             "--watchdog-program", "--collect", "--timeout", "--result-dir", "--summary", "--env",
                             "--durable", "--kill-at", "--count-calls", "--fail-at", "--fail-calls"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace boardsim
