/*
 * Checks the watchdog's argument vectors as plain values, without starting or killing a process.
 * Name extraction and escaping are tested alone first, then together in the kill command, and last
 * the start command.
 */
#include "upgrader/watchdog_program.h"

#include <gtest/gtest.h>

namespace norv::upgrader {
namespace {

using Args = std::vector<std::string>;

struct NameCase {
  const char* path;
  const char* processName;
};

// The prefix is removed by length, whatever the characters are, so both sides of the
// five-character limit are listed.
const NameCase kNameCases[] = {
    {"", ""},
    {"/", ""},
    {"/tmp/", ""},        // five characters: no name
    {"abcde", ""},
    {"/tmp/w", "w"},      // six characters
    {"/tmp/wd", "wd"},
    {"/tmp/watchdog-helper", "watchdog-helper"},
    {"/usr/bin/wd", "bin/wd"},  // only the first five characters go
    {"wd", ""},
};

TEST(WatchdogProcessNameTest, PathWithoutItsFirstFiveCharacters) {
  for (const NameCase& c : kNameCases) {
    EXPECT_EQ(WatchdogProcessName(c.path), c.processName) << "path \"" << c.path << "\"";
  }
}

TEST(EscapeProcessPatternTest, SpecialCharactersMatchLiterally) {
  EXPECT_EQ(EscapeProcessPattern("wd"), "wd");
  // Hyphen and underscore have no special meaning outside brackets and stay as they are.
  EXPECT_EQ(EscapeProcessPattern("wd-helper_2"), "wd-helper_2");
  EXPECT_EQ(EscapeProcessPattern("wd.sh"), "wd\\.sh");
  EXPECT_EQ(EscapeProcessPattern(".*"), "\\.\\*");
  EXPECT_EQ(EscapeProcessPattern("a[b](c){d}|e^f$g+h?i\\j"),
            "a\\[b\\]\\(c\\)\\{d\\}\\|e\\^f\\$g\\+h\\?i\\\\j");
  EXPECT_EQ(EscapeProcessPattern(""), "");
}

TEST(WatchdogKillCommandTest, KillsByTheWholeNameWithSignalNine) {
  EXPECT_EQ(WatchdogKillCommand("/tmp/wd"), (Args{"pkill", "-9", "-x", "--", "wd"}));
  // The leading '-' is not escaped; the "--" before it is what keeps pkill from reading the name
  // as an option.
  EXPECT_EQ(WatchdogKillCommand("/tmp/-v"), (Args{"pkill", "-9", "-x", "--", "-v"}));
  EXPECT_EQ(WatchdogKillCommand("/tmp/."), (Args{"pkill", "-9", "-x", "--", "\\."}));
  // Blanks, ';' and '/' are not special in a pattern, so the whole text stays one unescaped
  // argument.
  EXPECT_EQ(WatchdogKillCommand("/tmp/a b;rm -rf /"), (Args{"pkill", "-9", "-x", "--", "a b;rm -rf /"}));
}

// The kernel keeps the first 15 bytes of the name; escaping comes after the cut.
TEST(WatchdogKillCommandTest, LongNamesAreCutAsTheKernelCutsThem) {
  // "watchdog-helper" is exactly 15 bytes and stays whole; in the next case the added 2 is the
  // sixteenth byte and goes.
  EXPECT_EQ(WatchdogKillCommand("/tmp/watchdog-helper"), (Args{"pkill", "-9", "-x", "--", "watchdog-helper"}));
  EXPECT_EQ(WatchdogKillCommand("/tmp/watchdog-helper2"), (Args{"pkill", "-9", "-x", "--", "watchdog-helper"}));
  // Eight letters and seven dots make the 15 bytes kept. The seven backslashes are added
  // afterwards, so the pattern itself is 22 characters long.
  EXPECT_EQ(WatchdogKillCommand("/tmp/a.b.c.d.e.f.g.h.i"),
            (Args{"pkill", "-9", "-x", "--", "a\\.b\\.c\\.d\\.e\\.f\\.g\\.h"}));
}

TEST(WatchdogKillCommandTest, NoCommandWithoutAName) {
  // The paths have 0, 5, 4 and 2 characters, none more than five, so no name is left. An empty
  // vector is returned instead of a pkill with an empty pattern.
  for (const char* path : {"", "/tmp/", "/tmp", "wd"}) {
    EXPECT_TRUE(WatchdogKillCommand(path).empty()) << "path \"" << path << "\"";
  }
}

TEST(WatchdogStartCommandTest, StartsTheFileAtThePathWithNoArguments) {
  EXPECT_EQ(WatchdogStartCommand("/tmp/wd"), (Args{"/tmp/wd"}));
  // A slash anywhere in the path is enough for it to be used unchanged.
  EXPECT_EQ(WatchdogStartCommand("bin/wd"), (Args{"bin/wd"}));
  EXPECT_EQ(WatchdogStartCommand("wd"), (Args{"./wd"}));  // not looked up on PATH
  // The added "./" also means that the argument no longer begins with '-'.
  EXPECT_EQ(WatchdogStartCommand("-wd"), (Args{"./-wd"}));
  // The result is one empty argument, not an empty vector as in the kill command.
  EXPECT_EQ(WatchdogStartCommand(""), (Args{""}));
}

}  // namespace
}  // namespace norv::upgrader
