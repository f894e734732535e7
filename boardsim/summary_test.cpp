/*
 * Writes small result files by hand into a temporary directory and checks the text made from them,
 * so no board has to run. One test covers the page counts of a flash image, the other the merged
 * timeline, the outcome line and the remaining sections' formatting.
 */
#include "boardsim/summary.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "boardsim/nand_image.h"
#include "boardsim/result_files.h"
#include "utils/test_temp_dir.h"

namespace boardsim {
namespace {

class SummaryTest : public ::testing::Test {
 protected:
  norv::testutil::TempDir dir_;
};

TEST_F(SummaryTest, TellsFlashPagesApart) {
  std::string image = OldFirmwareBytes(0, kPageSize) + std::string(3 * kPageSize, '\xff');
  // The first byte of the third page changes, so the four pages are old, erased, written and
  // erased. One differing byte is enough to make a page count as written.
  image[2 * kPageSize] = 'x';
  ASSERT_TRUE(WriteFile(dir_ / "img", image));
  EXPECT_EQ(DescribeFlash(dir_ / "img"), "8192 bytes: 1 pages written, 2 erased, 1 still old firmware");
  EXPECT_EQ(DescribeFlash(dir_ / "none"), "no image");
}

TEST_F(SummaryTest, MergesLogAndCallsInTimeAndShowsTheOutcome) {
  SyslogRecord log;
  // The record lies at 2 ms, between the calls at 1 ms and 3 ms, so the order checked below comes
  // out only if both files are merged by time.
  log.timeNs = 2000000;
  log.priority = 3;
  log.facility = 1;
  log.tag = "fwinstall";
  log.text = "Unable to locate upgrade file\n";
  ASSERT_TRUE(WriteFile(dir_ / kStatusFile, FormatStatus({RunStatus::Kind::Exited, 1, 1500000000})));
  ASSERT_TRUE(WriteFile(dir_ / kSyslogFile, FormatSyslogRecord(log)));
  ASSERT_TRUE(WriteFile(dir_ / kCallsFile, FormatCall({"sh", {"-c", "touch /etc/upgrade_started"}, 1000000}) +
                                              FormatCall({"watchdog", {"/dev/watchdog"}, 3000000})));
  ASSERT_TRUE(WriteFile(dir_ / kChangesFile, FormatChange('A', "/etc/upgrade_started")));
  ASSERT_TRUE(WriteFile(dir_ / kStdoutFile, "no line end"));

  std::string text = FormatSummary({"/usr/bin/fwinstall", "/tmp/wd"}, dir_.path(), "");
  EXPECT_NE(text.find("== boardsim: /usr/bin/fwinstall /tmp/wd\n"), std::string::npos) << text;
  EXPECT_NE(text.find("result: exit status 1 after 1.500 s\n"), std::string::npos) << text;
  size_t shell = text.find("run  sh -c \"touch /etc/upgrade_started\"");
  // The record's line end must appear as a backslash and an n, keeping the event on one line.
  size_t logged = text.find("log  err(3) fwinstall: Unable to locate upgrade file\\n");
  size_t daemon = text.find("run  watchdog /dev/watchdog");
  ASSERT_NE(shell, std::string::npos) << text;
  ASSERT_NE(logged, std::string::npos) << text;
  ASSERT_NE(daemon, std::string::npos) << text;
  EXPECT_LT(shell, logged);
  EXPECT_LT(logged, daemon);
  EXPECT_NE(text.find("  A /etc/upgrade_started\n"), std::string::npos) << text;
  EXPECT_NE(text.find("no line end\n(no line end at the end)"), std::string::npos) << text;

  // The status file from above is still in place, so this shows that a failure message overrides a
  // recorded exit status.
  EXPECT_NE(FormatSummary({"x"}, dir_.path(), "mount failed").find("result: the simulator failed: mount failed"),
            std::string::npos);
}

}  // namespace
}  // namespace boardsim
