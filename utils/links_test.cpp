/*
 * Checks VerifyLink against real symbolic links made in a temporary directory, both for its result
 * and for the text it prints. Each table case runs twice on the same link, quiet and then verbose,
 * with standard output captured around each call. A second test covers paths from which no link
 * target can be read.
 */
#include "utils/links.h"

#include <gtest/gtest.h>

#include "utils/test_temp_dir.h"

namespace norv::upgrader::utils {
namespace {

using testutil::TempDir;

// k64 just fills VerifyLink's 64-byte buffer. k65 has one byte more, which readlink cuts off, so a
// link to k65 reads back as k64.
const std::string k64(64, 'a');
const std::string k65 = std::string(64, 'a') + "b";

struct LinkCase {
  const char* label;
  std::string liveTarget;
  std::string expected;
  bool result;
  std::string liveShown;  // "Current Target is" text on a mismatch
};

TEST(VerifyLinkTest, ComparesTargetsByteForByte) {
  const LinkCase cases[] = {
      {"equal", "target", "target", true, ""},
      {"absolute", "/usr/lib/libx.so.1", "/usr/lib/libx.so.1", true, ""},
      {"differs", "target", "other", false, "target"},
      {"expected longer", "ab", "abc", false, "ab"},
      {"expected shorter", "abc", "ab", false, "abc"},
      {"exactly 64 bytes", k64, k64, true, ""},
      {"65 bytes never equal", k65, k65, false, k64},
      {"65 bytes read as first 64", k65, k64, true, ""},
      {"dangling target still compared", "no/such/file", "no/such/file", true, ""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own directory, so the name "link" is free every time.
    TempDir dir;
    ASSERT_TRUE(dir.MakeLink("link", c.liveTarget));
    std::string path = dir / "link";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyLink(path, c.expected, false), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // A match prints nothing even when verbose. For "target" against "other" the text is "Current
    // Target is target", then "Expected Target is other".
    std::string verbose = c.result ? "" : "Current Target is " + c.liveShown + "\nExpected Target is " + c.expected + "\n";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyLink(path, c.expected, true), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), verbose);
  }
}

TEST(VerifyLinkTest, NothingToReadFromNonLinks) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("file", "target"));
  ASSERT_TRUE(dir.MakeDirectory("dir"));
  // readlink fails on a file or directory because it is no link, and on a missing name because
  // nothing is there; the message is the same for all three.
  for (const char* name : {"file", "dir", "missing"}) {
    SCOPED_TRACE(name);
    std::string path = dir / name;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(VerifyLink(path, "target", false));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(VerifyLink(path, "target", true));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to read link from " + path + "\n");
  }
}

}  // namespace
}  // namespace norv::upgrader::utils
