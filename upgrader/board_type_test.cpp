/*
 * Pins the two steps that lead from a board's text to its flash command: ParseBoardType turns the
 * text into an unsigned 32-bit number, and FindBoardModel turns that number into a model or null.
 * The parse cases come from one table. The lookup tests check each model's name and image path and
 * the command FlashCommand builds from the model.
 */
#include "upgrader/board_type.h"

#include <gtest/gtest.h>

#include <cstring>

namespace norv::upgrader {
namespace {

struct ParseCase {
  const char* text;
  // A minus sign is expected to negate modulo 2^32: "-2" gives 4294967296 - 2 = 4294967294, and
  // "-4294967295" gives 1.
  uint32_t expected;
};

// The node's text arrives cut at its first newline, but a newline may still
// lead it when the node is read by other means.
const ParseCase kParseCases[] = {
    {"30", 30},
    {"32", 32},
    {"32abc", 32},
    {"  32", 32},
    {"\t\n\v\f\r 30", 30},
    {"30\n", 30},
    {"+32", 32},
    {"", 0},
    {"\n", 0},
    {"abc", 0},
    {"-", 0},
    {"- 2", 0},
    {"0x1e", 0},
    {"030", 30},
    {"3 2", 3},
    {"-2", 4294967294u},
    {"-0", 0},
    {"4294967295", 4294967295u},
    {"4294967296", 4294967295u},           // overflow: the largest value, as strtoul
    {"99999999999999999999999", 4294967295u},
    {"-4294967295", 1},
    {"-4294967296", 4294967295u},          // overflow ignores the sign
};

TEST(ParseBoardTypeTest, ReadsAsThirtyTwoBitStrtoul) {
  for (const ParseCase& c : kParseCases) {
    EXPECT_EQ(ParseBoardType(c.text), c.expected) << "text \"" << c.text << "\"";
  }
}

TEST(ParseBoardTypeTest, StopsAtAnEmbeddedNul) {
  // The explicit length 3 keeps the NUL and the "2" in the string; without it the constructor
  // would stop at the NUL and the case would only test "3". The literal is split because "\02"
  // would read as a single octal escape.
  EXPECT_EQ(ParseBoardType(std::string("3\0" "2", 3)), 3u);
}

TEST(FindBoardModelTest, OnlyThirtyAndThirtyTwoAreBoards) {
  const BoardModel* a = FindBoardModel(30);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "kestraA");
  EXPECT_STREQ(a->deviceTreeImage, "/tmp/kestraA_dtb_image");
  EXPECT_EQ(FlashCommand(*a), "nandwrite -p -m /dev/mtd1 /tmp/kestraA_dtb_image");

  const BoardModel* b = FindBoardModel(32);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "kestraB");
  EXPECT_STREQ(b->deviceTreeImage, "/tmp/kestraB_dtb_image");
  EXPECT_EQ(FlashCommand(*b), "nandwrite -p -m /dev/mtd1 /tmp/kestraB_dtb_image");

  // 0 is what unparsable text yields and 4294967295 what an overflow yields, so neither may select
  // a board.
  for (uint32_t other : {0u, 29u, 31u, 33u, 4294967294u, 4294967295u}) {
    EXPECT_EQ(FindBoardModel(other), nullptr) << other;
  }
}

TEST(FindBoardModelTest, FlashCommandWritesTheBoardsOwnImage) {
  for (uint32_t type : {30u, 32u}) {
    const BoardModel* board = FindBoardModel(type);
    ASSERT_NE(board, nullptr);
    EXPECT_NE(FlashCommand(*board).find(board->deviceTreeImage), std::string::npos) << type;
  }
}

}  // namespace
}  // namespace norv::upgrader
