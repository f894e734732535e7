// Raw NAND flash held in a regular file: erase sets whole erase blocks to
// 0xFF, programming writes whole pages and can only clear bits (the result
// is the bitwise AND of what was there and what is written), as on the chip.
#ifndef BOARDSIM_NAND_IMAGE_H
#define BOARDSIM_NAND_IMAGE_H

#include <cstdint>
#include <string>

namespace boardsim {

inline constexpr uint32_t kEraseBlockSize = 128u * 1024u;
inline constexpr uint32_t kPageSize = 2048u;

// The repeated text an image holds before anything is erased or written.
inline constexpr const char kOldFirmwarePattern[] = "OLD FIRMWARE ";

// `length` bytes of an image that nothing has erased or written, from byte
// `offset` on: every erase block starts the pattern afresh.
std::string OldFirmwareBytes(uint64_t offset, size_t length);

bool FillOldFirmware(int fd, uint64_t size, std::string& error);

// Erases `length` bytes from `offset`; both must be whole erase blocks
// inside the device.
bool NandErase(int fd, uint64_t deviceSize, uint64_t offset, uint64_t length, std::string& error);

// nandwrite's refusal of an input of `imageSize` bytes that does not fit.
std::string DoesNotFitMessage(uint64_t imageSize, uint64_t deviceSize);

// Programs `data` at `offset` (page aligned). Without `pad` the data must be
// whole pages; with it the last page is completed with 0xFF, which leaves
// those bytes as they were. Data that would end beyond the device is refused
// before anything is written.
bool NandProgram(int fd, uint64_t deviceSize, uint64_t offset, const std::string& data, bool pad,
                 std::string& error);

}  // namespace boardsim

#endif
