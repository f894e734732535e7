/*
 * Feeds hand-built records through the Format functions and back through the matching Parse
 * functions, then compares the fields. The kill records are the exception: they start from literal
 * text, so that test also pins the column order. A last test gives the parsers damaged lines and
 * expects false. Parser results and sizes are asserted rather than expected before elements are
 * read, so a failed parse ends the test instead of indexing an empty vector.
 */
#include "boardsim/result_files.h"

#include <gtest/gtest.h>

namespace boardsim {
namespace {

// Tab separates fields and newline ends a record, so the two inside this argument come back only
// if they are escaped on the way out.
TEST(ResultFiles, CallsRoundTripWithAwkwardArguments) {
  ToolCall a{"sh", {"-c", "touch /etc/x\tand\nmore"}, 1700000000123456789ull};
  ToolCall b{"systemctl", {}, 5};
  // An empty argument at either end must survive as a field of its own, while b, with no arguments
  // at all, must not come back holding one empty argument.
  ToolCall c{"nandwrite", {"", "-p", ""}, 6};
  std::vector<ToolCall> calls;
  std::string error;
  ASSERT_TRUE(ParseCalls(FormatCall(a) + FormatCall(b) + FormatCall(c), calls, error)) << error;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].tool, "sh");
  EXPECT_EQ(calls[0].args, a.args);
  EXPECT_EQ(calls[0].timeNs, a.timeNs);
  EXPECT_TRUE(calls[1].args.empty());
  EXPECT_EQ(calls[2].args, c.args);
}

TEST(ResultFiles, KillRecordsWithFailedCalls) {
  KillRecords kills;
  std::string error;
  // The doubled backslash puts a backslash and a t into the file, which must be read as one real
  // tab within the path. The empty field after "write" is a call without an argument and still
  // counts as a column.
  ASSERT_TRUE(ParseKills("failed\t/usr/bin/p\t9\t3\topen64\t/tmp/a\\tb\t28\n"
                         "failed\t/usr/bin/p\t9\t5\twrite\t\t28\n"
                         "unfailable\t/usr/bin/p\t9\t6\tsync\t\n"
                         "count\t/usr/bin/p\t9\t8\n",
                         kills, error))
      << error;
  ASSERT_EQ(kills.failedCalls.size(), 2u);
  EXPECT_EQ(kills.failedCalls[0].atCall, 3u);
  EXPECT_EQ(kills.failedCalls[0].call, "open64");
  EXPECT_EQ(kills.failedCalls[0].arg, "/tmp/a\tb");
  EXPECT_EQ(kills.failedCalls[0].error, 28);
  EXPECT_EQ(kills.failedCalls[1].atCall, 5u);
  EXPECT_EQ(kills.unfailableCall, "sync");
  EXPECT_EQ(kills.callCounts, (std::vector<uint64_t>{8}));
  // The text has no record of a kill, so the flag keeps its default.
  EXPECT_FALSE(kills.killed);
  // One line lacks its last column, one has errno 0, and one gives the errno by name, which the
  // command line accepts but this format does not.
  for (const char* bad : {"failed\t/p\t9\t5\twrite\t\n", "failed\t/p\t9\t5\twrite\t\t0\n",
                          "failed\t/p\t9\t5\twrite\t\tEIO\n"}) {
    EXPECT_FALSE(ParseKills(bad, kills, error)) << bad;
  }
}

TEST(ResultFiles, SyslogRoundTripKeepsExactText) {
  SyslogRecord r;
  r.timeNs = 42;
  r.priority = 7;
  r.facility = 1;
  r.tag = "fwinstall";
  r.pid = 17;
  r.text = "Unable to extract files: %s\n";
  // The number in angle brackets is facility * 8 + priority, here 1 * 8 + 7 = 15. The percent sign
  // and the final newline are plain text and must come back unchanged.
  r.raw = "<15>Dec  1 00:00:00 fwinstall[17]: Unable to extract files: %s\n";
  std::vector<SyslogRecord> back;
  std::string error;
  ASSERT_TRUE(ParseSyslog(FormatSyslogRecord(r), back, error)) << error;
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text, r.text);
  EXPECT_EQ(back[0].raw, r.raw);
  EXPECT_EQ(back[0].tag, r.tag);
  EXPECT_EQ(back[0].pid, 17);
  EXPECT_EQ(back[0].priority, 7);
  EXPECT_EQ(back[0].timeNs, 42u);
}

TEST(ResultFiles, StatusKindsRoundTripAndMapToExitCodes) {
  struct Case {
    RunStatus::Kind kind;
    int value;
    int exitCode;
  };
  // A signal maps to 128 plus its number, so 9 gives 137; the time bound gives 124.
  const Case cases[] = {{RunStatus::Kind::Exited, 0, 0},
                        {RunStatus::Kind::Exited, 1, 1},
                        {RunStatus::Kind::Signaled, 9, 137},
                        {RunStatus::Kind::TimedOut, 0, 124}};
  for (const Case& c : cases) {
    RunStatus status{c.kind, c.value, 123456};
    RunStatus back;
    std::string error;
    ASSERT_TRUE(ParseStatus(FormatStatus(status), back, error)) << error;
    EXPECT_EQ(back.kind, c.kind);
    EXPECT_EQ(back.value, c.value);
    EXPECT_EQ(back.elapsedNs, 123456u);
    EXPECT_EQ(ExitCodeFor(back), c.exitCode);
  }
}

TEST(ResultFiles, ChangesAndProcesses) {
  std::vector<std::string> changes;
  std::string error;
  ASSERT_TRUE(ParseChanges(FormatChange('A', "/etc/a b") + FormatChange('D', "/tmp/x\ny"), changes, error));
  // The parsed form joins the letter and the path with one space. The path may hold spaces and
  // newlines itself, so only the first space divides the two.
  EXPECT_EQ(changes, (std::vector<std::string>{"A /etc/a b", "D /tmp/x\ny"}));

  std::vector<ProcessEntry> processes;
  ProcessEntry p{12, "watchdog", {"watchdog", "/dev/watchdog", "-T", "5"}};
  ASSERT_TRUE(ParseProcesses(FormatProcess(p), processes, error));
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].pid, 12);
  EXPECT_EQ(processes[0].name, "watchdog");
  EXPECT_EQ(processes[0].argv, p.argv);
}

TEST(ResultFiles, RefusesDamagedFiles) {
  std::vector<ToolCall> calls;
  std::vector<SyslogRecord> records;
  std::vector<std::string> changes;
  RunStatus status;
  std::string error;
  EXPECT_FALSE(ParseCalls("notanumber\tsh\n", calls, error));
  // A call needs a tool name after its time.
  EXPECT_FALSE(ParseCalls("12\n", calls, error));
  EXPECT_FALSE(ParseSyslog("1\t3\t1\ttag\t0\ttext\n", records, error));  // a field short
  EXPECT_FALSE(ParseChanges("X\t/etc\n", changes, error));
  EXPECT_FALSE(ParseStatus("elapsed-ns\t5\n", status, error));  // no result
  // The exit status must be a number, not a word.
  EXPECT_FALSE(ParseStatus("exit\tzero\n", status, error));
}

}  // namespace
}  // namespace boardsim
