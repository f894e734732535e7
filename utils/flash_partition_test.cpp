#include "utils/flash_partition.h"

#include <gtest/gtest.h>

#include "utils/test_temp_dir.h"

namespace norv::upgrader::utils {
namespace {

using testutil::TempDir;

// A partition as the board simulator has it: a regular file. A real MTD
// device with bad blocks is read on the emulated board.
TEST(PartitionSizeTest, TheLengthOfAnImageFileOrTheCause) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("mtd", std::string(256 * 1024, '\xff')));
  ASSERT_TRUE(dir.MakeDirectory("directory"));
  uint64_t size = 7;
  std::string err;
  EXPECT_TRUE(PartitionSize(dir / "mtd", &size, &err)) << err;
  EXPECT_EQ(size, 256u * 1024);
  const struct {
    std::string device;
    std::string cause;
  } failures[] = {
      {dir / "missing", "cannot open " + dir / "missing" + ": No such file or directory"},
      {dir / "directory", dir / "directory" + " is no MTD device"},
      {"/dev/null", "/dev/null is no MTD device"},
  };
  for (const auto& c : failures) {
    size = 7;
    EXPECT_FALSE(PartitionSize(c.device, &size, &err)) << c.device;
    EXPECT_EQ(err, c.cause);
    EXPECT_EQ(size, 7u);
  }
}

TEST(PartitionHoldsTest, ComparesTheImageWithThePartitionsFirstBytes) {
  TempDir dir;
  // More than one read of either file, with a difference in the second.
  std::string image(200 * 1024 + 3, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(dir.WriteFile("image", image));
  ASSERT_TRUE(dir.WriteFile("empty", ""));
  const std::string mtd = dir / "mtd";
  const std::string holds = mtd + " does not hold " + dir / "image" + " after writing: ";
  std::string differs = image + std::string(60 * 1024, '\xff');
  differs[150000] ^= 1;
  const struct {
    const char* what;
    std::string partition;
    std::string imageName;
    std::string cause;  // "" when it holds the image
  } cases[] = {
      {"the image, then what the erase left", image + std::string(60 * 1024, '\xff'), "image", ""},
      {"exactly the image", image, "image", ""},
      {"an empty image", "", "empty", ""},
      {"one bit differs", differs, "image", holds + "they differ at byte 150000"},
      {"what the erase left", std::string(image.size(), '\xff'), "image",
       holds + "they differ at byte 0"},
      {"too short for the image", image.substr(0, 100000), "image",
       holds + "it ends at byte 100000"},
      {"no image", image, "missing", "cannot read " + dir / "missing" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(dir.WriteFile("mtd", c.partition));
    std::string err;
    EXPECT_EQ(PartitionHolds(mtd, dir / c.imageName, &err), c.cause.empty());
    EXPECT_EQ(err, c.cause);
  }
  std::string err;
  EXPECT_FALSE(PartitionHolds(dir / "none", dir / "image", &err));
  EXPECT_EQ(err, "cannot read " + dir / "none" + " back: No such file or directory");
}

}  // namespace
}  // namespace norv::upgrader::utils
