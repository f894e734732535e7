// /dev/log on the board: every record the C library sends, exact and in order.
#include <gtest/gtest.h>

#include "boardsim/board_run.h"
#include "boardsim/board_test_support.h"
#include "boardsim/call_log.h"

namespace boardsim {
namespace {

TEST(BoardSyslog, KeepsPriorityTagAndExactTextInOrder) {
  BOARDSIM_REQUIRE_ROOT();
  struct Message {
    int priority;
    std::string text;
  };
  // The texts cover what a careless path would change: percent signs that could be taken as
  // formats, a missing line end, bytes that are not valid UTF-8, an empty message, and a line
  // break inside one record.
  const Message messages[] = {
      {3, "Upg: V0.0.1: Beginning upgrade %s\n"},
      {6, "no line end"},
      {7, "100% done: \xc3\xa9\xff\x01 and a tab\there\n"},
      {3, ""},
      {6, "two\nlines\n"},
  };
  BoardSpec spec;
  spec.command = {Probe(), "syslog"};
  // The probe takes its messages as pairs of arguments, priority then text, so five messages add
  // ten arguments.
  for (const Message& m : messages) {
    spec.command.push_back(std::to_string(m.priority));
    spec.command.push_back(m.text);
  }
  // Readings before and after the run bracket the time stamps of the records, which come from the
  // same real-time clock. A clock set back during the run would break the comparison.
  uint64_t before = RealtimeNs();
  BoardRun run = RunOnBoard(spec);
  uint64_t after = RealtimeNs();
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.exitStatus, 0);
  // Must stop the test on a mismatch, since the loop indexes `messages` by the position in
  // run.syslog.
  ASSERT_EQ(run.syslog.size(), std::size(messages));
  for (size_t i = 0; i < run.syslog.size(); ++i) {
    const SyslogRecord& r = run.syslog[i];
    EXPECT_EQ(r.text, messages[i].text) << i;
    EXPECT_EQ(r.priority, messages[i].priority) << i;
    EXPECT_EQ(r.facility, 1) << i;  // LOG_USER
    EXPECT_EQ(r.tag, "boardsim_probe") << i;
    // Zero stands for a header without a pid; the probe was not given --pid here.
    EXPECT_EQ(r.pid, 0) << i;
    EXPECT_GE(r.timeNs, before);
    EXPECT_LE(r.timeNs, after);
    if (i > 0) {
      // Equal stamps are allowed, as two records may be queued within one clock step.
      EXPECT_LE(run.syslog[i - 1].timeNs, r.timeNs);
    }
  }
  EXPECT_EQ(run.SyslogTexts()[1], "no line end");
}

TEST(BoardSyslog, KeepsTheIdentityAndPidOfOpenlog) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec;
  spec.command = {Probe(), "syslog", "--pid", "--ident", "upgrader", "4", "warned\n"};
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.syslog.size(), 1u);
  EXPECT_EQ(run.syslog[0].tag, "upgrader");
  // The pid cannot be known beforehand. Above 1 rules out both 0, which means no pid was logged,
  // and the first process of a pid namespace.
  EXPECT_GT(run.syslog[0].pid, 1);
  EXPECT_EQ(run.syslog[0].priority, 4);
  EXPECT_EQ(run.syslog[0].text, "warned\n");
}

// The command ends right after its last message, so records still waiting in the socket at that
// point have to be read before the results are written.
TEST(BoardSyslog, LosesNothingWhenManyRecordsArriveJustBeforeTheEnd) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec;
  spec.command = {Probe(), "syslog"};
  const int count = 2000;  // far more than the socket queues at once
  for (int i = 0; i < count; ++i) {
    spec.command.push_back("6");
    spec.command.push_back("record " + std::to_string(i) + "\n");
  }
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.syslog.size(), static_cast<size_t>(count));
  // ASSERT stops at the first wrong record; one lost early would otherwise shift the rest and
  // report up to 2000 failures.
  for (int i = 0; i < count; ++i) ASSERT_EQ(run.syslog[i].text, "record " + std::to_string(i) + "\n");
}

TEST(BoardSyslog, RecordsMergeInTimeWithToolCalls) {
  BOARDSIM_REQUIRE_ROOT();
  // The shell runs the three commands one after another, which fixes the order of their stamps.
  // The probe is not a recorded tool, so it appears in the syslog but not in `calls`.
  BoardRun run = RunOnBoard(ShellSpec("touch /tmp/a; " + Probe() + " syslog 6 middle; touch /tmp/b"));
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_EQ(run.syslog.size(), 1u);
  ASSERT_EQ(run.calls.size(), 3u);  // sh, touch, touch
  // calls[0] is the shell itself, so the two touch calls are at 1 and 2. The strict comparisons
  // need tool calls and syslog records to be stamped from one clock.
  EXPECT_LT(run.calls[1].timeNs, run.syslog[0].timeNs);
  EXPECT_LT(run.syslog[0].timeNs, run.calls[2].timeNs);
}

}  // namespace
}  // namespace boardsim
