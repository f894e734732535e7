/*
 * Checks how free space is compared with a requirement, using CleanupIMX6ULL because the base
 * class is abstract. The first test needs no filesystem. The second measures a small sandbox root,
 * and RequireCleanupAround turns that figure into requirements around it and returns a text report
 * that is compared outside the sandbox.
 */
#include "cleanup/cleanup_base.h"

#include <gtest/gtest.h>

#include "cleanup/cleanup_imx6ull.h"
#include "utils/free_space.h"
#include "utils/test_sandbox.h"

namespace norv::upgrader::cleanup {
namespace {

using sandbox::RunInSandbox;
using sandbox::SandboxResult;
using sandbox::SandboxSetup;

TEST(CleanupBaseTest, NothingMeasuredBeforeTheFirstMeasurement) {
  CleanupIMX6ULL cleanup(26214400);
  EXPECT_EQ(cleanup.FreeSpace(), 0u);
  EXPECT_EQ(cleanup.FreeSpaceRequired(), 26214400u);
  EXPECT_FALSE(cleanup.EnoughFreeSpace());
  // The initial 0 already meets a requirement of 0, even without a measurement.
  EXPECT_TRUE(CleanupIMX6ULL(0).EnoughFreeSpace());
}

// One line per requirement: result, needed flag, and whether the stored free
// space is what "/" measures. The needed flag starts opposite to the answer,
// so an untouched flag shows.
std::string RequireCleanupAround(unsigned int measured) {
  const struct {
    const char* label;
    unsigned int required;
  } cases[] = {
      {"below", measured - 1},
      {"equal", measured},
      {"above", measured + 1},
      {"zero", 0},
  };
  std::string report;
  for (const auto& c : cases) {
    CleanupIMX6ULL cleanup(c.required);
    // At equality the preset is true and the right answer false, since cleanup is needed only when
    // free space is strictly below the requirement.
    bool needed = c.required <= measured;
    bool ok = cleanup.RequireCleanup(needed);
    report += std::string(c.label) + " " + std::to_string(ok) + " " + std::to_string(needed) + " " +
              std::to_string(cleanup.FreeSpace() == measured) + "\n";
  }
  return report;
}

TEST(CleanupBaseTest, RequireCleanupComparesWithTheMeasuredRoot) {
  SandboxSetup setup;
  setup.rootBytes = 8u << 20;
  SandboxResult result = RunInSandbox(setup, [] {
    unsigned int measured = 0;
    // With 0 measured, measured - 1 would wrap to the largest unsigned value.
    if (!utils::MountFreeSpace("/", measured) || measured == 0) return std::string("no measurement");
    return RequireCleanupAround(measured);
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  EXPECT_EQ(result.report,
            "below 1 0 1\n"
            "equal 1 0 1\n"
            "above 1 1 1\n"
            "zero 1 0 1\n");
  EXPECT_EQ(result.stdoutText, "");
}

}  // namespace
}  // namespace norv::upgrader::cleanup
