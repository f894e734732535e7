/*
 * Checks filling, erasing and programming against a real descriptor. The fixture gives each of its
 * tests a fresh image filled with the old pattern, and the tests compare the whole image or slices
 * of it after an operation. Refusals are checked by comparing the image before and after.
 */
#include "boardsim/nand_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"

namespace boardsim {
namespace {

// A small NAND image (four erase blocks) in a private temporary file.
class NandImageTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kSize = 4 * kEraseBlockSize;

  void SetUp() override {
    // The file lives in memory only and disappears when TearDown closes its descriptor, so nothing
    // is left on disk.
    fd_ = memfd_create("nand", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    std::string error;
    ASSERT_TRUE(FillOldFirmware(fd_, kSize, error)) << error;
  }
  void TearDown() override { close(fd_); }

  // Reads from position 0 without moving the file offset; a short read fails the test but still
  // returns the buffer.
  std::string Image() {
    std::string content(kSize, '\0');
    EXPECT_EQ(pread(fd_, content.data(), content.size(), 0), static_cast<ssize_t>(kSize));
    return content;
  }

  int fd_ = -1;
};

TEST_F(NandImageTest, StartsWithTheOldFirmwarePatternInEveryBlock) {
  std::string image = Image();
  EXPECT_EQ(image.substr(0, 13), "OLD FIRMWARE ");
  EXPECT_EQ(image.substr(kEraseBlockSize, 13), "OLD FIRMWARE ");
  // The pattern is plain ASCII, so a single 0xFF byte would mean that part of the image looks
  // erased.
  EXPECT_EQ(image.find('\xff'), std::string::npos);
  EXPECT_TRUE(image == OldFirmwareBytes(0, kSize));
}

// 128 KiB is 10082 patterns and 6 bytes: a block ends with "OLD FI".
TEST(OldFirmwareBytes, RestartsThePatternInEveryEraseBlock) {
  EXPECT_EQ(OldFirmwareBytes(0, 26), "OLD FIRMWARE OLD FIRMWARE ");
  EXPECT_EQ(OldFirmwareBytes(5, 6), "IRMWAR");
  // The block's last 8 bytes start at pattern index 11, giving "E " and then "OLD FI"; the
  // remaining 4 bytes come from the next block, which starts again at 'O'.
  EXPECT_EQ(OldFirmwareBytes(kEraseBlockSize - 8, 12), "E OLD FIOLD ");
  EXPECT_EQ(OldFirmwareBytes(3 * kEraseBlockSize + 13, 3), "OLD");
  EXPECT_EQ(OldFirmwareBytes(7, 0), "");
}

TEST_F(NandImageTest, EraseSetsWholeBlocksTo0xFF) {
  std::string error;
  ASSERT_TRUE(NandErase(fd_, kSize, kEraseBlockSize, 2 * kEraseBlockSize, error)) << error;
  std::string image = Image();
  EXPECT_EQ(image.substr(0, kEraseBlockSize), OldFirmwareBytes(0, kEraseBlockSize));
  EXPECT_EQ(image.substr(kEraseBlockSize, 2 * kEraseBlockSize), std::string(2 * kEraseBlockSize, '\xff'));
  EXPECT_EQ(image.substr(3 * kEraseBlockSize), OldFirmwareBytes(3 * kEraseBlockSize, kEraseBlockSize));
}

TEST_F(NandImageTest, EraseRefusesPartialBlocksAndRangesBeyondTheEnd) {
  std::string before = Image();
  std::string error;
  // In turn: an offset inside a block, a length shorter than a block, a range ending one block too
  // far, and an empty range that starts beyond the end, which is refused despite having nothing to
  // erase.
  EXPECT_FALSE(NandErase(fd_, kSize, 2048, kEraseBlockSize, error));
  EXPECT_FALSE(NandErase(fd_, kSize, 0, 2048, error));
  EXPECT_FALSE(NandErase(fd_, kSize, 3 * kEraseBlockSize, 2 * kEraseBlockSize, error));
  EXPECT_FALSE(NandErase(fd_, kSize, 5 * kEraseBlockSize, 0, error));
  EXPECT_EQ(Image(), before);
}

TEST_F(NandImageTest, ProgrammingOntoErasedFlashStoresTheDataAndPadsWith0xFF) {
  std::string error;
  ASSERT_TRUE(NandErase(fd_, kSize, 0, kSize, error)) << error;
  std::string data(3000, 'k');  // one and a half pages
  ASSERT_TRUE(NandProgram(fd_, kSize, 0, data, true, error)) << error;
  std::string image = Image();
  EXPECT_EQ(image.substr(0, 3000), data);
  // Two pages are 4096 bytes, so the 1096 bytes after the data must still read as erased.
  EXPECT_EQ(image.substr(3000, 2 * kPageSize - 3000), std::string(2 * kPageSize - 3000, '\xff'));
}

TEST_F(NandImageTest, ProgrammingOntoUnerasedFlashIsABitwiseAnd) {
  std::string error;
  std::string data(kPageSize, '\0');
  // The high four bits are ones and must leave the old ones as they were, while the low four run
  // through 0 to 15. The first old byte here is 'M', 0x4D, and 0x4D & 0xF0 is 0x40; a plain
  // overwrite would leave 0xF0.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(0xF0 | (i & 0x0F));
  ASSERT_TRUE(NandProgram(fd_, kSize, kPageSize, data, false, error)) << error;
  std::string image = Image();
  std::string old = OldFirmwareBytes(kPageSize, kPageSize);
  for (size_t i = 0; i < kPageSize; ++i)
    ASSERT_EQ(image[kPageSize + i], static_cast<char>(old[i] & data[i])) << "byte " << i;
  EXPECT_EQ(image.substr(0, kPageSize), OldFirmwareBytes(0, kPageSize));  // other pages untouched
}

TEST_F(NandImageTest, RefusesBadWritesWithoutTouchingTheImage) {
  struct Case {
    const char* what;
    uint64_t offset;
    size_t size;
    bool pad;
    const char* message;
  };
  // One page is left in the last two cases. The final one asks for 2049 bytes, which padding turns
  // into two pages.
  const Case cases[] = {
      {"partial page without padding", 0, 3000, false, "not page-aligned. Use the padding option"},
      {"start inside a page", 100, kPageSize, true, "start address is not page-aligned"},
      {"beyond the end", kSize - kPageSize, 2 * kPageSize, false, "does not fit into device"},
      {"padding beyond the end", kSize - kPageSize, kPageSize + 1, true, "does not fit into device"},
  };
  std::string before = Image();
  for (const Case& c : cases) {
    std::string error;
    // Zero bytes would clear every bit they reach, so even a partly performed write shows up in
    // the final comparison.
    EXPECT_FALSE(NandProgram(fd_, kSize, c.offset, std::string(c.size, '\0'), c.pad, error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
  EXPECT_EQ(Image(), before);
}

TEST_F(NandImageTest, AWholeDeviceFitsExactly) {
  std::string error;
  // The boundary case where the data equals the space left. No erase is needed first, since AND
  // with zero gives zero whatever the old content was.
  EXPECT_TRUE(NandProgram(fd_, kSize, 0, std::string(kSize, '\0'), false, error)) << error;
  EXPECT_EQ(Image(), std::string(kSize, '\0'));
}

}  // namespace
}  // namespace boardsim
