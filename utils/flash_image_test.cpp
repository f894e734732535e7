#include "utils/flash_image.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "utils/test_temp_dir.h"

namespace norv::upgrader::utils {
namespace {

using testutil::TempDir;
using Steps = std::vector<std::string>;

struct FlashCase {
  const char* what;
  bool sizeKnown;
  uint64_t partitionSize;
  int eraseStatus;
  int writeStatus;
  bool readsBack;
  Steps steps;
  std::string cause;  // "" for success
};

// Each step runs only after the one before succeeded; the first failure is
// the cause.
TEST(FlashImageTest, EachStepOnlyAfterTheOneBefore) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("image", std::string(1000, 'k')));
  const std::string image = dir / "image";
  const Steps all = {"size", "erase", "write", "read back"};
  const FlashCase cases[] = {
      {"all succeed", true, 1000, 0, 0, true, all, ""},
      {"the image does not fit", true, 999, 0, 0, true, {"size"},
       image + " is 1000 bytes, more than the 999 bytes of /dev/mtdX"},
      {"the size cannot be read", false, 0, 0, 0, true, {"size"}, "no size"},
      {"the erase fails", true, 4096, 1 << 8, 0, true, {"size", "erase"},
       "flash_erase failed with status 1"},
      {"the erase cannot be started", true, 4096, -1, 0, true, {"size", "erase"},
       "flash_erase could not be started"},
      {"the shell does not find nandwrite", true, 4096, 0, 127 << 8, true,
       {"size", "erase", "write"}, "nandwrite could not be started"},
      {"the write is killed", true, 4096, 0, SIGKILL, true, {"size", "erase", "write"},
       "nandwrite was killed by signal 9"},
      {"the partition does not read back", true, 4096, 0, 0, false, all, "it differs"},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.what);
    Steps steps;
    FlashAccess access = BoardFlashAccess();
    access.partitionSize = [&](const std::string& device, uint64_t* size, std::string* err) {
      steps.push_back("size");
      EXPECT_EQ(device, "/dev/mtdX");
      if (!c.sizeKnown) *err = "no size";
      if (c.sizeKnown) *size = c.partitionSize;
      return c.sizeKnown;
    };
    access.readBack = [&](const std::string& device, const std::string& read, std::string* err) {
      steps.push_back("read back");
      EXPECT_EQ(device, "/dev/mtdX");
      EXPECT_EQ(read, image);
      if (!c.readsBack) *err = "it differs";
      return c.readsBack;
    };
    const FlashTool erase{"flash_erase", [&] {
                            steps.push_back("erase");
                            return c.eraseStatus;
                          }};
    const FlashTool write{"nandwrite",
                          [&] {
                            steps.push_back("write");
                            return c.writeStatus;
                          },
                          true};
    std::string cause;
    EXPECT_EQ(FlashImage(image, "/dev/mtdX", erase, write, access, &cause), c.cause.empty());
    EXPECT_EQ(cause, c.cause);
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(FlashImageTest, AnImageThatIsNotThereIsNeverFlashed) {
  TempDir dir;
  bool ran = false;
  const FlashTool tool{"tool", [&] {
                         ran = true;
                         return 0;
                       }};
  std::string cause;
  EXPECT_FALSE(FlashImage(dir / "none", "/dev/mtdX", tool, tool, BoardFlashAccess(), &cause));
  EXPECT_EQ(cause, "cannot look at " + dir / "none" + ": No such file or directory");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace norv::upgrader::utils
