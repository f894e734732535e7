// treecheck on the board: the free-space gate. "/" is a tmpfs of a known
// size; the estimate may reach 120 % of its free space and no byte more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "boardsim/nand_image.h"
#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::FsDatabase;
using validatortest::Sha1Hex;
using validatortest::Xz;

const std::string kKernel(4096, 'g');
const uint64_t kRootSize = 4u << 20;
const char kNewFile[] = "/opt/gate/new";
const char kGrowing[] = "/opt/gate/growing";
const std::string kGrowingOld = "0123456789";
const uint32_t kGrowingSize = 1000;  // counts 990 bytes of growth

// A database whose estimate is exactly `required` bytes: a new file and the
// growth of an existing one. The size column is only the estimate, so the
// stored contents stay small.
void MakeDatabase(const std::string& path, uint32_t required) {
  FsDatabase database(path);
  database.AddDirectory("/opt/gate", 0755);
  const std::string content = "small new content\n";
  database.AddFileRow(kNewFile, 0644, Sha1Hex(content), required - (kGrowingSize - 10), Xz(content));
  database.AddFileRow(kGrowing, 0644, Sha1Hex("grown"), kGrowingSize, Xz("grown"));
}

boardsim::BoardSpec GateSpec(const std::string& database) {
  boardsim::BoardSpec spec = TreecheckSpec(database, kKernel);
  spec.rootSize = kRootSize;
  spec.files.push_back({kGrowing, kGrowingOld});
  spec.collect = {"/opt/gate"};
  return spec;
}

// The two numbers of the "Space Free" record; false when there is none.
bool SpaceRecord(const boardsim::BoardRun& run, long long& free, long long& required) {
  for (const boardsim::SyslogRecord& record : run.syslog) {
    if (std::sscanf(record.text.c_str(), "Space Free: %lld\n Space Required: %lld", &free,
                    &required) == 2) {
      return true;
    }
  }
  return false;
}

std::vector<LogRecord> StoppedAtGate(uint64_t free, int64_t required) {
  std::vector<LogRecord> records = ValidationStartLog();
  records.push_back({3, "Not enough free space to update file system\n"});
  records.push_back({3, "Space Free: " + std::to_string(free) +
                            "\n Space Required: " + std::to_string(required) + "\n"});
  return records;
}

std::vector<std::string> EstimateLines(uint32_t required) {
  return {std::string(kNewFile) + " requires " + std::to_string(required - 990) + " bytes.",
          std::string(kGrowing) + " requires 990 extra bytes."};
}

TEST(TreecheckSpaceGate, PassesUpTo120PercentOfTheFreeSpace) {
  E2E_REQUIRE_ROOT();
  testutil::TempDir dir;
  // First learn the free space of this board: an estimate of 2^32 - 1
  // bytes never fits, and the record tells the free space (and shows the
  // estimate as the signed number it is printed as).
  MakeDatabase(dir / "probe.db", 0xffffffffu);
  boardsim::BoardRun probe = boardsim::RunOnBoard(GateSpec(dir / "probe.db"));
  ASSERT_TRUE(probe.ok) << probe.error;
  long long free = 0, shown = 0;
  ASSERT_TRUE(SpaceRecord(probe, free, shown));
  EXPECT_EQ(shown, -1);
  ASSERT_GT(free, 0);
  ASSERT_LE(static_cast<uint64_t>(free), kRootSize);
  EXPECT_EQ(TreecheckLog(probe), StoppedAtGate(free, -1));

  const uint32_t limit = static_cast<uint32_t>(static_cast<double>(free) * 1.2);
  struct Case {
    const char* what;
    uint32_t required;
    bool passes;
  };
  const Case cases[] = {
      {"exactly 1.2 times the free space", limit, true},
      {"one byte more", limit + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string database = dir / ("gate-" + std::to_string(c.required) + ".db");
    MakeDatabase(database, c.required);
    boardsim::BoardSpec spec = GateSpec(database);
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(OutputLines(run.stdoutText), EstimateLines(c.required));
    std::string flash = HostFile(run.Mtd0Image());
    if (c.passes) {
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(TreecheckLog(run), CompleteRunLog());
      EXPECT_EQ(CallLines(run), FlashCallLines());
      EXPECT_TRUE(flash == FlashedImage(kKernel, spec.mtd0Size));
      EXPECT_EQ(HostFile(run.Collected(kGrowing)), "grown");
    } else {
      EXPECT_EQ(run.exitStatus, 1);
      EXPECT_EQ(TreecheckLog(run), StoppedAtGate(free, c.required));
      EXPECT_EQ(CallLines(run), std::vector<std::string>());
      EXPECT_TRUE(flash == boardsim::OldFirmwareBytes(0, spec.mtd0Size));
      EXPECT_EQ(HostFile(run.Collected(kGrowing)), kGrowingOld);
      EXPECT_EQ(run.Collected(kNewFile), "");
    }
  }
}

}  // namespace
}  // namespace norv::treecheck_e2e
