/*
 * Checks the digest functions on files in a temporary directory and on text held in memory.
 * Expected digests are either written out or taken from Sha1Hex, and the same content goes through
 * FileHash and TextHash, which must agree. Standard output is captured around each FileHash and
 * VerifyHash call, because the printed lines, or their absence, are as much a part of the result
 * as the return value.
 */
#include "validator/file_hash.h"

#include <gtest/gtest.h>

#include "utils/test_temp_dir.h"
#include "validator/test_support.h"

namespace norv::upgrader::internal {
namespace {

using validatortest::CaptureStdout;
using validatortest::PseudoRandom;
using validatortest::Sha1Hex;

struct HashCase {
  const char* name;
  std::string content;
  std::string digest;
};

// The sizes exercise the read loop in HashContent. 65536 * 3 + 5 = 196613 bytes do not fit the 64
// KiB buffer, so the digest is built from at least four reads, the last of them short, before read
// returns 0.
TEST(FileHash, DigestsOfContents) {
  testutil::TempDir dir;
  const HashCase cases[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"one block", std::string(1024, 'x'), Sha1Hex(std::string(1024, 'x'))},
      {"blocks and a tail", PseudoRandom(1024 * 5 + 7, 3), Sha1Hex(PseudoRandom(1024 * 5 + 7, 3))},
      {"several reads", PseudoRandom(65536 * 3 + 5, 4), Sha1Hex(PseudoRandom(65536 * 3 + 5, 4))},
  };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dir.WriteFile("f", c.content));
    // A preset text that is no digest shows that success really replaces it.
    std::string digest = "unchanged";
    std::string output = CaptureStdout([&] { EXPECT_TRUE(FileHash(dir / "f", digest)); });
    EXPECT_EQ(digest, c.digest);
    EXPECT_EQ(output, "");
    EXPECT_EQ(TextHash(c.content), c.digest);
  }
}

TEST(FileHash, FailuresLeaveTheDigestAlone) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("sub"));
  std::string digest = "unchanged";
  // A file that cannot be opened is explained whatever the verbosity.
  std::string output = CaptureStdout([&] { EXPECT_FALSE(FileHash(dir / "missing", digest)); });
  // Error 2 is ENOENT. The / of the temporary directory binds tighter than +, so the path is
  // complete before the texts are joined.
  EXPECT_EQ(output, "Unable to open \"" + dir / "missing" + "\": Error 2\n");
  EXPECT_EQ(digest, "unchanged");
  // A directory opens but cannot be read: no line, no digest.
  output = CaptureStdout([&] { EXPECT_FALSE(FileHash(dir / "sub", digest)); });
  EXPECT_EQ(output, "");
  EXPECT_EQ(digest, "unchanged");
}

struct VerifyCase {
  const char* name;
  std::string expected;
  bool verbose;
  bool result;
  std::string output;
};

TEST(VerifyHash, ComparesExactlyAndExplainsWhenVerbose) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("f", "abc"));
  const std::string path = dir / "f";
  const std::string digest = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string upper = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  const VerifyCase cases[] = {
      {"match", digest, true, true, ""},
      {"upper case never matches, quiet", upper, false, false, ""},
      {"upper case never matches, verbose", upper, true, false,
       "Hash mismatch for " + path + "\n  Expected: " + upper + "\n  Local: " + digest + "\n"},
      {"empty expected text", "", false, false, ""},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that the cases expecting false prove the call assigned it.
    bool result = true;
    std::string output = CaptureStdout([&] { result = VerifyHash(path, c.expected, c.verbose); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(output, c.output);
  }
}

// The line about opening comes from FileHash and appears even when verbose is false; VerifyHash
// adds its own line only when verbose, and after the first one.
TEST(VerifyHash, UnreadableFile) {
  testutil::TempDir dir;
  const std::string path = dir / "missing";
  const std::string open = "Unable to open \"" + path + "\": Error 2\n";
  std::string output = CaptureStdout([&] { EXPECT_FALSE(VerifyHash(path, "", false)); });
  EXPECT_EQ(output, open);
  output = CaptureStdout([&] { EXPECT_FALSE(VerifyHash(path, "", true)); });
  EXPECT_EQ(output, open + "Unable to generate hash for " + path + "\n");
}

}  // namespace
}  // namespace norv::upgrader::internal
