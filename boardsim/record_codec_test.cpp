/*
 * Pins the escaped text itself as well as the round trip, since files already written must stay
 * readable. The later tests cover refusal of bad input, empty fields and the line number in the
 * error.
 */
#include "boardsim/record_codec.h"

#include <gtest/gtest.h>

namespace boardsim {
namespace {

TEST(RecordCodec, EscapesEveryAwkwardByteAndRoundTrips) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text: 100%", "plain text: 100%"},
      {"tab\there", "tab\\there"},
      {"line\n", "line\\n"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\r\x1f\x7f", "\\x0d\\x1f\\x7f"},
      {"\xc3\xa9\xff", "\\xc3\\xa9\\xff"},
      {"\\x41", "\\\\x41"},  // an escape-like text stays text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeField(c.raw), c.escaped) << c.escaped;
    std::string back;
    ASSERT_TRUE(UnescapeField(c.escaped, back)) << c.escaped;
    EXPECT_EQ(back, c.raw) << c.escaped;
  }
}

// Covers a lone backslash at the end, missing or wrong hex digits and unknown letters; "\N" shows
// that escape letters are case-sensitive.
TEST(RecordCodec, RefusesMalformedEscapes) {
  for (const char* bad : {"\\", "abc\\", "\\x", "\\x4", "\\xg0", "\\q", "\\N"}) {
    std::string raw;
    EXPECT_FALSE(UnescapeField(bad, raw)) << bad;
  }
}

TEST(RecordCodec, KeepsEmptyAndTrailingFields) {
  std::vector<std::string> fields = {"", "a\tb", "", "last\n", ""};
  std::string line = JoinRecord(fields);
  EXPECT_EQ(line, "\ta\\tb\t\tlast\\n\t\n");
  std::vector<std::string> back;
  // SplitRecord takes a line without its line end, so the one JoinRecord added is cut off first.
  ASSERT_TRUE(SplitRecord(line.substr(0, line.size() - 1), back));
  EXPECT_EQ(back, fields);
}

TEST(RecordCodec, SplitsRecordsAndNamesTheBadLine) {
  std::vector<std::vector<std::string>> records;
  std::string error;
  // The blank middle line becomes a record with one empty field, and "c" counts without a line
  // end.
  ASSERT_TRUE(SplitRecords("a\tb\n\nc", records, error));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(records[1], (std::vector<std::string>{""}));
  EXPECT_EQ(records[2], (std::vector<std::string>{"c"}));

  EXPECT_FALSE(SplitRecords("ok\nbad\\z\n", records, error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

}  // namespace
}  // namespace boardsim
