// treecheck on the board when "/" fills up in the middle of the repair: the
// files that find no room keep their old content and are reported, the run
// ends with status 1, and a later run with room completes the repair.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::FsDatabase;
using validatortest::PseudoRandom;
using validatortest::Sha1Hex;

const std::string kKernel(3000, 'f');
const char kDir[] = "/opt/full";
const char kFiller[] = "/opt/filler";
constexpr int kFiles = 24;
constexpr size_t kOldSize = 256u << 10;
constexpr size_t kNewSize = 384u << 10;
// Free space left for the first run: the growth of the files (3 MiB) just
// passes the gate, but the temporaries, which hold a whole new content each
// until the old one goes, do not all fit.
constexpr uint64_t kFreeForTheRepair = 2700u << 10;

std::string FilePath(int i) {
  return std::string(kDir) + "/f" + std::to_string(i);
}

// The first run on a nearly full "/", the digests of the files after it
// (sha1sum's lines), room made, and a second run. "status=N" follows each
// run.
std::string Script() {
  std::string run = "/tmp/treecheck /tmp/kernel_image /tmp/filesystem.db; echo status=$?; ";
  return "set -- $(stat -f -c '%a %S' /); fallocate -l $(( $1 * $2 - " +
         std::to_string(kFreeForTheRepair) + " )) " + kFiller + " || echo no-filler; " + run +
         "sha1sum " + kDir + "/*; rm " + kFiller + "; " + run;
}

// What the board printed, split at each run's status line.
struct Printed {
  std::vector<std::vector<std::string>> runs;  // the lines of each run, status line excluded
  std::vector<std::string> statuses;
};

Printed SplitRuns(const std::string& text) {
  Printed printed;
  printed.runs.emplace_back();
  for (const std::string& line : OutputLines(text)) {
    if (line.rfind("status=", 0) == 0) {
      printed.statuses.push_back(line.substr(7));
      printed.runs.emplace_back();
    } else {
      printed.runs.back().push_back(line);
    }
  }
  return printed;
}

// The syslog records of each run: a run begins with its start record.
std::vector<std::vector<LogRecord>> LogsOfRuns(const boardsim::BoardRun& run) {
  std::vector<std::vector<LogRecord>> runs;
  for (const LogRecord& record : TreecheckLog(run)) {
    if (record.text == "FSUpg: V0.0.1: FS Upgrader started\n") runs.emplace_back();
    if (!runs.empty()) runs.back().push_back(record);
  }
  return runs;
}

TEST(TreecheckFullDisk, FilesWithoutRoomKeepTheirContentUntilARunWithRoom) {
  E2E_REQUIRE_ROOT();
  testutil::TempDir dir;
  std::map<std::string, std::string> oldDigest, newDigest;
  boardsim::BoardSpec spec;
  {
    FsDatabase database(dir / "fs.db");
    database.AddDirectory(kDir, 0755);
    for (int i = 0; i < kFiles; ++i) {
      std::string next = PseudoRandom(kNewSize, 100 + i);
      database.AddFile(FilePath(i), 0644, next);
      newDigest[FilePath(i)] = Sha1Hex(next);
    }
    spec = TreecheckSpec(dir / "fs.db", kKernel);
    for (int i = 0; i < kFiles; ++i) {
      std::string old = PseudoRandom(kOldSize, 200 + i);
      spec.files.push_back({FilePath(i), old});
      oldDigest[FilePath(i)] = Sha1Hex(old);
    }
  }
  spec.rootSize = 16u << 20;
  spec.command = {"/bin/sh", "-c", Script()};
  spec.collect = {kDir};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  Printed printed = SplitRuns(run.stdoutText);
  ASSERT_EQ(printed.statuses, (std::vector<std::string>{"1", "0"})) << run.stdoutText;

  // After the first run: each file wholly old or wholly new, and the old
  // ones are exactly those reported.
  std::set<std::string> stillOld, failed;
  size_t listed = 0;
  for (const std::string& line : printed.runs[1]) {
    std::istringstream fields(line);
    std::string digest, path;
    fields >> digest >> path;
    if (digest.size() != 40) continue;  // the second run's own lines
    ++listed;
    ASSERT_TRUE(digest == oldDigest[path] || digest == newDigest[path]) << line;
    if (digest == oldDigest[path]) stillOld.insert(path);
  }
  EXPECT_EQ(listed, static_cast<size_t>(kFiles));
  for (const std::string& line : printed.runs[0]) {
    if (line.rfind("Failed to write ", 0) == 0) failed.insert(line.substr(16));
  }
  EXPECT_EQ(stillOld, failed);
  EXPECT_GT(stillOld.size(), 0u) << "the disk never filled up";
  EXPECT_LT(stillOld.size(), static_cast<size_t>(kFiles)) << "nothing found room";

  std::vector<std::vector<LogRecord>> logs = LogsOfRuns(run);
  ASSERT_EQ(logs.size(), 2u);
  const std::vector<LogRecord>& first = logs[0];
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[first.size() - 2],
            (LogRecord{3, std::to_string(stillOld.size()) + " files were not updated\n"}));
  EXPECT_EQ(first.back(), (LogRecord{6, "Updated system\n"}));
  EXPECT_EQ(logs[1], CompleteRunLog());

  // The second run finished the repair and left no temporary behind.
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(Sha1Hex(HostFile(run.Collected(FilePath(i)))), newDigest[FilePath(i)]) << i;
  }
  EXPECT_EQ(validatortest::StagingLeftovers(run.Collected(kDir)), std::vector<std::string>());
  EXPECT_EQ(StagingNameChanges(run), std::vector<std::string>());
}

}  // namespace
}  // namespace norv::treecheck_e2e
