// The MTD stand-ins on the board's NAND images.
#include <gtest/gtest.h>

#include "boardsim/board_run.h"
#include "boardsim/board_test_support.h"
#include "boardsim/nand_image.h"

namespace boardsim {
namespace {

// Erased NAND reads as all ones.
std::string Erased(size_t length) { return std::string(length, '\xff'); }

// Programming NAND can clear bits but not set them, so writing over old data leaves the AND of
// both: 0x5A onto 0x0F gives 0x0A. `b` must be at least as long as `a`.
std::string AndOf(const std::string& a, const std::string& b) {
  std::string out = a;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(a[i] & b[i]);
  return out;
}

// The size mtd1 has when the spec names none: 1 MiB, or 8 erase blocks.
constexpr uint32_t kMtd1 = 1u << 20;

TEST(BoardFlash, NandwriteWritesPagesAsNandDoes) {
  BOARDSIM_REQUIRE_ROOT();
  std::string partial(3000, 'k');           // one and a half pages
  std::string page(kPageSize, '\0');
  // The cast keeps the low byte, giving a pattern that repeats every 256 bytes and mixes set and
  // cleared bits, which the unerased case needs.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>(0x5A ^ i);
  // One page more than the device holds. The image is expected unchanged, so the refusal must come
  // before the first page is written.
  std::string tooBig(kMtd1 + kPageSize, 'z');
  struct Case {
    const char* what;
    std::string script;
    int status;
    std::string expectedImage;
  };
  // Without -p the partial file is refused as a whole: even its first, complete page must not
  // reach the flash.
  const Case cases[] = {
      {"padded onto erased flash", "flash_erase /dev/mtd1 0 0 && nandwrite -p -m /dev/mtd1 /tmp/partial", 0,
       partial + Erased(kMtd1 - partial.size())},
      {"partial page without -p", "flash_erase /dev/mtd1 0 0 && nandwrite /dev/mtd1 /tmp/partial", 1, Erased(kMtd1)},
      {"onto unerased flash", "nandwrite -p /dev/mtd1 /tmp/page", 0,
       AndOf(page, OldFirmwareBytes(0, kPageSize)) + OldFirmwareBytes(kPageSize, kMtd1 - kPageSize)},
      {"at an offset", "flash_erase /dev/mtd1 0 0 && nandwrite -s 4096 /dev/mtd1 /tmp/page", 0,
       Erased(4096) + page + Erased(kMtd1 - 4096 - kPageSize)},
      {"larger than the device", "nandwrite -p /dev/mtd1 /tmp/too-big", 1, OldFirmwareBytes(0, kMtd1)},
      {"missing input", "nandwrite -p /dev/mtd1 /tmp/none", 1, OldFirmwareBytes(0, kMtd1)},
  };
  for (const Case& c : cases) {
    BoardSpec spec = ShellSpec(c.script);
    // Each case gets all three inputs; /tmp/none is the one deliberately absent.
    spec.files = {{"/tmp/partial", partial}, {"/tmp/page", page}, {"/tmp/too-big", tooBig}};
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.exitStatus, c.status) << c.what << ": " << run.stderrText;
    std::string image = HostContent(run.Mtd1Image());
    ASSERT_EQ(image.size(), kMtd1) << c.what;
    // Compared as a bool so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(image == c.expectedImage) << c.what;
    if (c.status != 0) {
      EXPECT_NE(run.stderrText.find("nandwrite"), std::string::npos) << c.what;
    }
  }
}

TEST(BoardFlash, EraseCommandsFillWholeBlocksWith0xFF) {
  BOARDSIM_REQUIRE_ROOT();
  const uint32_t size = 4 * kEraseBlockSize;
  struct Case {
    const char* script;
    int status;
    std::string expectedImage;
  };
  // Offsets are in bytes and counts in blocks of 131072 bytes, where a count of 0 means up to the
  // end. 0x40000 is therefore the start of the third of four blocks. An offset inside a block, a
  // fifth block and an unknown device must all fail and leave mtd0 as it was.
  const Case cases[] = {
      {"flash_erase /dev/mtd0 0 0", 0, Erased(size)},
      {"flash_erase /dev/mtd0 131072 2", 0,
       OldFirmwareBytes(0, kEraseBlockSize) + Erased(2 * kEraseBlockSize) +
           OldFirmwareBytes(3 * kEraseBlockSize, kEraseBlockSize)},
      {"flash_erase /dev/mtd0 0x40000 0", 0, OldFirmwareBytes(0, 2 * kEraseBlockSize) + Erased(2 * kEraseBlockSize)},
      {"flash_eraseall /dev/mtd0", 0, Erased(size)},
      {"flash_erase /dev/mtd0 2048 1", 1, OldFirmwareBytes(0, size)},
      {"flash_erase /dev/mtd0 0 5", 1, OldFirmwareBytes(0, size)},
      {"flash_erase /dev/mtd9 0 0", 1, OldFirmwareBytes(0, size)},
  };
  for (const Case& c : cases) {
    BoardSpec spec = ShellSpec(c.script);
    spec.mtd0Size = size;
    BoardRun run = RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.exitStatus, c.status) << c.script << ": " << run.stderrText;
    std::string image = HostContent(run.Mtd0Image());
    ASSERT_EQ(image.size(), size) << c.script;
    EXPECT_TRUE(image == c.expectedImage) << c.script;
  }
}

TEST(BoardFlash, ImagesHaveTheChosenSizesAndTheWatchdogDeviceExists) {
  BOARDSIM_REQUIRE_ROOT();
  BoardSpec spec = ShellSpec("test -e /dev/watchdog && stat -c %s /dev/mtd0 /dev/mtd1");
  spec.mtd0Size = 2 * kEraseBlockSize;
  spec.mtd1Size = kEraseBlockSize;
  BoardRun run = RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.stdoutText, "262144\n131072\n");
  EXPECT_EQ(HostContent(run.Mtd0Image()), OldFirmwareBytes(0, 2 * kEraseBlockSize));
}

}  // namespace
}  // namespace boardsim
