/*
 * Feeds ordinary files to ReadStringFromSysFSHandle in place of kernel attributes and checks its
 * result, the value it yields and the text it prints. One table holds readable contents, cut at a
 * newline, at a NUL byte or at 128 bytes; the other holds paths that fail. In both, the string
 * passed in already has a value, which a success must replace and a failure must leave alone.
 */
#include "utils/sysfs.h"

#include <gtest/gtest.h>

#include "utils/test_temp_dir.h"

namespace norv::upgrader::utils {
namespace {

using testutil::TempDir;

struct AttributeCase {
  const char* label;
  std::string content;
  std::string value;
};

TEST(ReadStringFromSysFSHandleTest, YieldsTheFirstLine) {
  // The NUL case passes its length of 4, or the string would end at the NUL. Its literal is in two
  // pieces because "\02" would be read as a single octal escape.
  const AttributeCase cases[] = {
      {"two digits and a newline", "30\n", "30"},
      {"two lines", "32\nsecond line\n", "32"},
      {"no newline", "kestra", "kestra"},
      {"empty first line", "\nrest", ""},
      {"stops at a NUL byte", std::string("3\0" "2\n", 4), "3"},
      {"128 bytes without newline", std::string(128, 'x'), std::string(128, 'x')},
      {"first line longer than 128 bytes", std::string(200, 'y') + "\n", std::string(128, 'y')},
      {"newline just past 128 bytes", std::string(128, 'z') + "\nmore", std::string(128, 'z')},
      {"newline at byte 128", std::string(127, 'w') + "\n", std::string(127, 'w')},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_TRUE(dir.WriteFile("board", c.content));
    std::string value = "previous value";
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ReadStringFromSysFSHandle(dir / "board", value));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(value, c.value);
  }
}

TEST(ReadStringFromSysFSHandleTest, FailuresExplainAndKeepTheValue) {
  TempDir dir;
  // An empty file opens, but its read returns 0 bytes, which counts as a failed read.
  ASSERT_TRUE(dir.WriteFile("empty", ""));
  ASSERT_TRUE(dir.MakeDirectory("directory"));
  const struct {
    const char* name;
    const char* prefix;
  } cases[] = {
      {"empty", "Unsuccessful read from "},
      // A directory opens read-only, but reading it fails.
      {"directory", "Unsuccessful read from "},
      {"missing", "Unable to open device path: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    std::string value = "untouched";
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ReadStringFromSysFSHandle(path, value));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.prefix + path + "\n");
    EXPECT_EQ(value, "untouched");
  }
}

}  // namespace
}  // namespace norv::upgrader::utils
