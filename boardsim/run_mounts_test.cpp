/*
 * Checks which lines of a mount table RunMounts keeps, and that it keeps them unchanged and in
 * order.
 */
#include "boardsim/run_mounts.h"

#include <gtest/gtest.h>

namespace boardsim {
namespace {

TEST(RunMounts, KeepsTheRootTheBoardsMountPointsAndTheResultDirectory) {
  // The path should not exist, so that realpath fails and the text is compared as given.
  const std::string result = "/nonexistent/boardsim-abc";
  const std::string lines[] = {
      "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw",
      "22 21 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw",
      "23 21 0:6 / /tmp rw shared:3 - tmpfs tmpfs rw",
      "24 21 0:7 / /nonexistent/boardsim-abc/.board/root rw - overlay overlay rw,lowerdir=x",
      "25 21 0:8 / /nonexistent/boardsim-abc rw - tmpfs tmpfs rw",
      "26 21 0:9 / /run/user/1000 rw shared:9 - tmpfs tmpfs rw",
      "27 21 0:10 / /mnt/usb rw shared:10 - vfat /dev/sdb1 rw",
      "28 21 0:11 / /nonexistent/boardsim-abcd rw - tmpfs tmpfs rw",
      "29 22 0:12 / /dev/pts rw shared:4 - devpts devpts rw",
  };
  std::string table;
  for (const std::string& line : lines) table += line + "\n";
  // The first five lines stay. /run/user/1000 and /dev/pts go because the fixed mount points match
  // exactly, not by prefix, and boardsim-abcd goes because it only shares the beginning of the
  // directory's name.
  EXPECT_EQ(RunMounts(table, result), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" +
                                          lines[4] + "\n");
  EXPECT_EQ(RunMounts("", result), "");
}

}  // namespace
}  // namespace boardsim
