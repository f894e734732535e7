/*
 * Compares MountFreeSpace with figures taken straight from statvfs. The sizes that matter lie
 * around 4 GiB, so each case mounts a tmpfs root of a chosen size in the sandbox and measures it
 * there. MeasureRoot brings both figures out, and the test decides which of them the result must
 * equal.
 */
#include "utils/free_space.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "utils/test_sandbox.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrader::utils {
namespace {

using sandbox::RunInSandbox;
using sandbox::SandboxResult;
using sandbox::SandboxSetup;

TEST(MountFreeSpaceTest, MissingPathKeepsTheValue) {
  testutil::TempDir dir;
  // An arbitrary marker: it must still be there after the failed call.
  unsigned int freeBytes = 4242;
  EXPECT_FALSE(MountFreeSpace(dir / "missing", freeBytes));
  EXPECT_EQ(freeBytes, 4242u);
}

// Measures "/" of a tmpfs root of the given size; the report is the value
// returned, or "failed".
SandboxResult MeasureRoot(uint64_t rootBytes, uint64_t& expected) {
  SandboxSetup setup;
  setup.rootBytes = rootBytes;
  SandboxResult result = RunInSandbox(setup, [] {
    struct statvfs vfs;
    unsigned int freeBytes = 0;
    if (!MountFreeSpace("/", freeBytes) || statvfs("/", &vfs) != 0) return std::string("failed");
    // The unclamped figure from the same statvfs fields, for the parent.
    uint64_t full = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_bsize;
    // Both figures travel in one string, the clamped one first, and are taken apart again after
    // the sandbox returns.
    return std::to_string(freeBytes) + " " + std::to_string(full);
  });
  // "failed" contains no space: expected becomes 0 and the report stays whole, so the check for a
  // figure above zero stops the test.
  size_t space = result.report.find(' ');
  expected = space == std::string::npos ? 0 : std::stoull(result.report.substr(space + 1));
  result.report = result.report.substr(0, space);
  return result;
}

TEST(MountFreeSpaceTest, AvailableBlocksTimesBlockSizeSaturatedAtFourGiB) {
  const uint64_t kGiB = 1ull << 30;
  // 4 GiB less one 4096-byte block still fits in 32 bits and must come back exact; one block more
  // needs 33 bits.
  const struct {
    uint64_t rootBytes;
    bool clamped;
  } cases[] = {
      {1ull << 20, false},
      {4 * kGiB - 4096, false},
      {4 * kGiB, true},  // exactly 2^32 would wrap to 0
      {8 * kGiB, true},
      {64 * kGiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rootBytes);
    uint64_t unclamped = 0;
    SandboxResult result = MeasureRoot(c.rootBytes, unclamped);
    if (result.unsupported) GTEST_SKIP() << result.error;
    ASSERT_TRUE(result.ran) << result.error;
    EXPECT_EQ(result.stdoutText, "");
    ASSERT_GT(unclamped, 0u);
    // More space than the root was given would mean that some other filesystem had been measured.
    ASSERT_LE(unclamped, c.rootBytes);
    if (c.clamped) {
      // Makes sure that the true figure really is beyond 32 bits before saturation is expected.
      ASSERT_GE(unclamped, 1ull << 32);
      EXPECT_EQ(result.report, "4294967295");
    } else {
      EXPECT_EQ(result.report, std::to_string(unclamped));
    }
  }
}

}  // namespace
}  // namespace norv::upgrader::utils
