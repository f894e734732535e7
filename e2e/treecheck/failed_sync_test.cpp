// treecheck on the board when one of its own syncs or journal removals
// fails (the simulator's failed calls): a rename whose directory cannot be
// synced, a journal whose sync or removal fails, a journal record that
// cannot be made durable, and leftovers whose removal cannot be synced.
// None of them may end in status 0, and what is kept for the next run is
// removed by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "e2e/support/board_batches.h"
#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::FsDatabase;

const std::string kKernel(4000, 'k');
const char kFile[] = "/opt/sync/f";
const char kOld[] = "old content";
const char kNew[] = "the new content";
const char kRecordPrefix[] = "/.treecheck-journal-";
constexpr size_t kConcurrentBoards = 8;

// A run of treecheck, its status, the file's content, the journal records
// in "/", then a second run and its status.
std::string Script() {
  const std::string run = std::string(kBoardTreecheck) + " " + kBoardKernel + " " + kBoardDatabase;
  return run + "; echo status=$?; echo content=$(cat " + kFile + "); echo records=$(ls -a / | grep -c '^" +
         std::string(kRecordPrefix + 1) + "'); " + run + " >/dev/null; echo second=$?; echo records=$(ls -a / | grep -c '^" +
         std::string(kRecordPrefix + 1) + "')";
}

boardsim::BoardSpec SyncSpec(const testutil::TempDir& dir) {
  boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
  spec.files.push_back({kFile, kOld});
  spec.command = {"/bin/sh", "-c", Script()};
  spec.killProgram = kBoardTreecheck;
  spec.mtd0Size = 128u << 10;
  return spec;
}

struct Call {
  std::string call;
  std::string arg;
};

// Every counted call of treecheck's first run, by killing it before each.
std::vector<Call> CallsOf(boardsim::BoardSpec spec) {
  spec.killAtCall = 0;
  boardsim::BoardRun counted = boardsim::RunOnBoard(spec);
  EXPECT_TRUE(counted.ok) << counted.error;
  const uint64_t count = counted.callCounts.empty() ? 0 : counted.callCounts[0];
  std::vector<boardsim::BoardSpec> points;
  for (uint64_t k = 1; k <= count; ++k) {
    spec.killAtCall = k;
    points.push_back(spec);
  }
  std::vector<Call> calls;
  for (const boardsim::BoardRun& killed : e2e::ObserveBoards(points, kConcurrentBoards, [](const boardsim::BoardSpec& s) {
         return boardsim::RunOnBoard(s);
       })) {
    EXPECT_TRUE(killed.killed) << killed.error;
    calls.push_back({killed.killedCall, killed.killedArg});
  }
  return calls;
}

// The number of the first call named `call` after the first call named
// `after` (any call when ""); 0 when there is none.
uint64_t FirstAfter(const std::vector<Call>& calls, const std::string& call, const std::string& after,
                    const std::string& argPrefix = "") {
  bool seen = after.empty();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (seen && calls[i].call == call && calls[i].arg.rfind(argPrefix, 0) == 0) return i + 1;
    seen = seen || calls[i].call == after;
  }
  return 0;
}

class TreecheckFailedSync : public testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_ROOT();
    {
      FsDatabase database(dir / "fs.db");
      database.AddDirectory("/opt/sync", 0755);
      database.AddFile(kFile, 0644, kNew);
    }
    calls = CallsOf(SyncSpec(dir));
    ASSERT_GT(calls.size(), 5u);
  }

  boardsim::BoardRun FailAt(uint64_t point) {
    boardsim::BoardSpec spec = SyncSpec(dir);
    spec.failAtCall = point;
    spec.failAtErrno = EIO;
    return boardsim::RunOnBoard(spec);
  }

  testutil::TempDir dir;
  std::vector<Call> calls;
};

struct SyncCase {
  const char* name;
  const char* call;
  const char* after;  // the call it follows
  const char* argPrefix;
  std::string printed;       // treecheck's line about it
  std::string reported;      // its line in the system log
  const char* contentAfter;  // what the file then holds
  const char* recordsLeft;   // journal records after the first run
};

// The rename is done but may not be on the disk, or the journal that would
// let the next run clean up stays: the run ends with 1 all the same, and
// the next run ends with 0 and leaves no record.
TEST_F(TreecheckFailedSync, NoSuccessWithoutTheSync) {
  const SyncCase cases[] = {
      {"the directory of a rename", "fsync", "rename", "", "Unable to sync \"/opt/sync\": Error 5",
       "1 files were not updated\n", kNew, "0"},
      {"the journal before its removal", "syncfs", "rename", "", "Unable to sync \"/\": Error 5",
       "1 staging journals were not removed\n", kNew, "1"},
      {"the removal of a journal record", "unlinkat", "rename", ".treecheck-journal-",
       "Unable to remove \"/.treecheck-journal-", "1 staging journals were not removed\n", kNew, "1"},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t point = FirstAfter(calls, c.call, c.after, c.argPrefix);
    ASSERT_NE(point, 0u);
    boardsim::BoardRun run = FailAt(point);
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(run.failedCalls.size(), 1u);
    const std::vector<std::string> lines = OutputLines(run.stdoutText);
    auto printed = std::find_if(lines.begin(), lines.end(),
                                [&c](const std::string& line) { return line.rfind(c.printed, 0) == 0; });
    EXPECT_NE(printed, lines.end()) << run.stdoutText;
    bool reported = false;
    for (const LogRecord& record : TreecheckLog(run)) reported = reported || record == LogRecord{3, c.reported};
    EXPECT_TRUE(reported) << c.reported;
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{"status=1", std::string("content=") + c.contentAfter,
                                        std::string("records=") + c.recordsLeft, "second=0", "records=0"}));
  }
}

// A journal record that cannot be synced does not count as made: the
// temporary is not created before a record of its directory is on the disk
// (the next call after the failed sync records the directory again).
TEST_F(TreecheckFailedSync, NoTemporaryBeforeItsRecordIsSynced) {
  const uint64_t point = FirstAfter(calls, "fsync", "symlinkat");
  ASSERT_NE(point, 0u);
  boardsim::BoardSpec spec = SyncSpec(dir);
  spec.failAtCall = point;
  spec.failAtErrno = EIO;
  spec.killAtCall = point + 1;
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_TRUE(run.killed);
  EXPECT_EQ(run.killedCall, "symlinkat");
  EXPECT_EQ(run.killedArg.rfind(kRecordPrefix + 1, 0), 0u) << run.killedArg;

  // Without the kill the run goes on to its end.
  spec.killAtCall = 0;
  run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(OutputLines(run.stdoutText).back(), "records=0");
  EXPECT_NE(run.stdoutText.find("status=0\n"), std::string::npos) << run.stdoutText;
}

// An earlier run's leftovers: the journal record stays when the removal of
// its temporary cannot be synced, and a later run removes it.
TEST_F(TreecheckFailedSync, LeftoversKeepTheirRecordUntilTheRemovalIsSynced) {
  const std::string id(32, 'e');
  boardsim::BoardSpec spec = SyncSpec(dir);
  spec.files.push_back({std::string("/opt/sync/.treecheck-") + id + "-1", "half written"});
  spec.links.push_back({kRecordPrefix + id + "-0", "treecheck staging:/opt/sync"});
  const std::vector<Call> withLeftovers = CallsOf(spec);
  const uint64_t point = FirstAfter(withLeftovers, "fsync", "unlinkat");
  ASSERT_NE(point, 0u);
  ASSERT_EQ(withLeftovers[point - 2].arg, ".treecheck-" + id + "-1");
  spec.failAtCall = point;
  spec.failAtErrno = EIO;
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  const std::vector<std::string> lines = OutputLines(run.stdoutText);
  EXPECT_EQ(lines.front(), "Unable to sync \"/opt/sync\": Error 5");
  // The file is repaired; only the old record stays, until the next run.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"status=0", std::string("content=") + kNew, "records=1", "second=0",
                                      "records=0"}));
}

}  // namespace
}  // namespace norv::treecheck_e2e
