// The board-type gate: the number read from the kernel's board node and the
// two boards this upgrade supports, each with its own device-tree image.
#ifndef NORV_UPGRADER_BOARD_TYPE_H
#define NORV_UPGRADER_BOARD_TYPE_H

#include <cstdint>
#include <string>

namespace norv::upgrader {

struct BoardModel {
  uint32_t type;
  const char* name;
  const char* deviceTreeImage;
};

// The raw NAND partition that holds the device tree.
constexpr char kDeviceTreePartition[] = "/dev/mtd1";

// "nandwrite -p -m /dev/mtd1 IMAGE" with the board's device-tree image, run
// through the shell after "flash_erase /dev/mtd1 0 0".
std::string FlashCommand(const BoardModel& board);

// Reads the text as the board's C library strtoul with base 10 does, where
// unsigned long is 32 bits wide: leading white space skipped, an optional
// sign (a minus negates in unsigned arithmetic), digits up to the first other
// character, 0 when there are none, 4294967295 when the digits overflow.
// The same result on every host, so that a simulated board behaves as the
// real one.
uint32_t ParseBoardType(const std::string& text);

// The supported board with this type, or nullptr.
const BoardModel* FindBoardModel(uint32_t type);

}  // namespace norv::upgrader

#endif
