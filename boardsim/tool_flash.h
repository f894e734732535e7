// The board's MTD tools, as the stand-in binary plays them on the NAND
// images. Each returns the exit status of the tool.
#ifndef BOARDSIM_TOOL_FLASH_H
#define BOARDSIM_TOOL_FLASH_H

#include <string>
#include <vector>

namespace boardsim {

using Args = std::vector<std::string>;

int RunFlashErase(const Args& args);     // flash_erase [-q] [-N] [-j] DEV START COUNT
int RunFlashEraseAll(const Args& args);  // flash_eraseall [-q] [-j] DEV
int RunNandwrite(const Args& args);      // nandwrite [-p] [-m] [-q] [-s OFFSET] DEV [FILE]

}  // namespace boardsim

#endif
