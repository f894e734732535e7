/*
 * Tests the three rules for an upgrade file one by one (name prefix, candidate path, size) and
 * then the directory search that joins them. The search runs on a real temporary directory filled
 * with sparse files and links, so the sizes near the bound cost hardly any disk space.
 */
#include "upgrader/upgrade_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "utils/test_temp_dir.h"

namespace norv::upgrader {
namespace {

TEST(HasUpgradeFilePrefixTest, FirstTwoCharactersCaseSensitive) {
  struct Case {
    const char* name;
    bool candidate;
  };
  const Case cases[] = {
      {"ud", true},  {"udx", true}, {"ud170.pkg", true}, {"Ud", false}, {"uD", false},
      {"UD", false}, {"u", false},  {"", false},         {".", false},  {"..", false},
      {"xud", false}, {"du", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasUpgradeFilePrefix(c.name), c.candidate) << "name \"" << c.name << "\"";
  }
}

std::string Candidate(const std::string& directory, const char* name) {
  char buffer[kCandidatePathSize];
  // Filling the buffer first makes a missing terminator show up as trailing Z characters in the
  // returned string.
  std::memset(buffer, 'Z', sizeof buffer);
  FormCandidatePath(buffer, directory, name);
  return buffer;
}

TEST(FormCandidatePathTest, DoubledSlashAndCutAtThirtyOneCharacters) {
  EXPECT_EQ(Candidate("/tmp/ramdisk/", "udX"), "/tmp/ramdisk//udX");
  EXPECT_EQ(Candidate("/tmp/", "udX"), "/tmp//udX");
  // 17 characters fit under the ramdisk, 25 under /tmp/.
  EXPECT_EQ(Candidate("/tmp/ramdisk/", "ud345678901234567"), "/tmp/ramdisk//ud345678901234567");
  EXPECT_EQ(Candidate("/tmp/", "ud34567890123456789012345"), "/tmp//ud34567890123456789012345");
  // "/tmp/ramdisk//" takes 14 characters and the name 18, together 32, one more than fits: the
  // final 8 is dropped.
  EXPECT_EQ(Candidate("/tmp/ramdisk/", "ud3456789012345678"), "/tmp/ramdisk//ud345678901234567");
  // Here 6 + 29 = 35 characters, so the last four, 6789, are dropped.
  EXPECT_EQ(Candidate("/tmp/", "ud345678901234567890123456789"),
            "/tmp//ud34567890123456789012345");
  EXPECT_EQ(Candidate("/tmp/ramdisk/", "ud3456789012345678").size(), kCandidatePathSize - 1);
}

// 25 * 1024 * 1024 = 26214400; the bound itself is still refused, and one byte more is accepted.
TEST(IsUpgradeFileSizeTest, StrictlyAboveTwentyFiveMebibytes) {
  EXPECT_FALSE(IsUpgradeFileSize(0));
  EXPECT_FALSE(IsUpgradeFileSize(-1));
  EXPECT_FALSE(IsUpgradeFileSize(26214399));
  EXPECT_FALSE(IsUpgradeFileSize(26214400));
  EXPECT_TRUE(IsUpgradeFileSize(26214401));
  EXPECT_TRUE(IsUpgradeFileSize(static_cast<off_t>(5000000000LL)));  // beyond 32 bits
}

// A sparse file of `size` bytes.
void MakeFileOfSize(const testutil::TempDir& directory, const std::string& name, off_t size) {
  // truncate() needs an existing file, so an empty one is made before it is stretched to the size.
  ASSERT_TRUE(directory.WriteFile(name, ""));
  ASSERT_EQ(truncate((directory / name).c_str(), size), 0) << name;
}

TEST(FindUpgradeFileTest, TakesOnlyAPrefixedEntryAboveTheBoundLinksFollowed) {
  // Short, as candidate paths are cut at 31 characters.
  testutil::TempDir directory("/tmp/us.XXXXXX");
  const std::string& top = directory.path();
  std::string found = "untouched";
  EXPECT_FALSE(FindUpgradeFile(directory / "missing", found));
  EXPECT_FALSE(FindUpgradeFile(top, found));

  // Each of these three entries breaks a different rule: the first has a capital U, the second is
  // exactly at the bound, and the third has no target for stat to reach.
  MakeFileOfSize(directory, "Udbig", 26214401);
  MakeFileOfSize(directory, "udsmall", 26214400);
  ASSERT_TRUE(directory.MakeLink("uddangling", directory / "none"));
  EXPECT_FALSE(FindUpgradeFile(top, found));
  EXPECT_EQ(found, "untouched");

  // The link passes by its own name and by its target's size. It is the sole entry that qualifies,
  // so the result does not depend on the listing order, and the path reported is the link's, not
  // the target's.
  ASSERT_TRUE(directory.MakeLink("udlink", directory / "Udbig"));
  EXPECT_TRUE(FindUpgradeFile(top, found));
  EXPECT_EQ(found, directory / "udlink");
}

}  // namespace
}  // namespace norv::upgrader
