#include "utils/links.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "utils/test_temp_dir.h"

namespace norv::upgrader::utils {
namespace {

using testutil::TempDir;

const std::string k64(64, 'a');
const std::string k65 = std::string(64, 'a') + "b";
// The longest target a link can have: PATH_MAX less the terminating NUL.
const std::string kLongest(4095, 'c');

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
      {"65 bytes compared whole", k65, k65, true, ""},
      {"the first 64 bytes are not the target", k65, k64, false, k65},
      {"differs only after 64 bytes", k64 + "/../../../../etc/shadow", k64, false,
       k64 + "/../../../../etc/shadow"},
      {"the longest target a link holds", kLongest, kLongest, true, ""},
      {"one byte less than the longest", kLongest, kLongest.substr(1), false, kLongest},
      {"dangling target still compared", "no/such/file", "no/such/file", true, ""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_TRUE(dir.MakeLink("link", c.liveTarget));
    std::string path = dir / "link";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyLink(path, c.expected, false), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::string verbose = c.result ? "" : "Current Target is " + c.liveShown + "\nExpected Target is " + c.expected + "\n";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyLink(path, c.expected, true), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), verbose);
  }
}

TEST(ReadLinkTargetTest, ReadsTheWholeTargetOrLeavesItsOutputAlone) {
  TempDir dir;
  for (const std::string& target : {std::string("t"), k65, kLongest}) {
    ASSERT_TRUE(dir.MakeLink("link", target));
    std::string read = "before";
    EXPECT_TRUE(ReadLinkTarget(dir / "link", read));
    EXPECT_EQ(read, target);
    ASSERT_EQ(unlink((dir / "link").c_str()), 0);
  }
  ASSERT_TRUE(dir.WriteFile("file", "x"));
  for (const char* name : {"file", "missing"}) {
    std::string read = "before";
    EXPECT_FALSE(ReadLinkTarget(dir / name, read)) << name;
    EXPECT_EQ(read, "before");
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
