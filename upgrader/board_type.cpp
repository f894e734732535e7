#include "upgrader/board_type.h"

#include <cstdint>

#include "upgradeFile/board_contract.h"

namespace norv::upgrader {

namespace {

// The white space of the C locale, as isspace sees it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const BoardModel kBoards[] = {
    {30, "kestraA", upgradeFile::kKestraADeviceTreePath},
    {32, "kestraB", upgradeFile::kKestraBDeviceTreePath},
};

}  // namespace

uint32_t ParseBoardType(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    // Checked at each digit: value is at most UINT32_MAX before the multiplication, so the 64-bit
    // product cannot wrap.
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;  // keeps the accumulator bounded; the rest are still consumed
    }
  }
  // Comes before the sign is applied, so "-4294967296" gives 4294967295 too.
  if (overflow) return UINT32_MAX;
  uint32_t magnitude = static_cast<uint32_t>(value);
  // Wraps modulo 2^32: "-30" becomes 4294967266.
  return negative ? 0u - magnitude : magnitude;
}

std::string FlashCommand(const BoardModel& board) {
  return std::string("nandwrite -p -m ") + kDeviceTreePartition + " " + board.deviceTreeImage;
}

const BoardModel* FindBoardModel(uint32_t type) {
  for (const BoardModel& board : kBoards) {
    if (board.type == type) return &board;
  }
  return nullptr;
}

}  // namespace norv::upgrader
