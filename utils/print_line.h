// Diagnostic lines on standard output: the pieces one after another, a line
// end and a flush, so that the lines keep their order with the output of the
// commands that the programs start.
#ifndef NORV_UPGRADER_UTILS_PRINT_LINE_H
#define NORV_UPGRADER_UTILS_PRINT_LINE_H

#include <iostream>

namespace norv::upgrader::utils {

template <typename... Pieces>
void PrintLine(const Pieces&... pieces) {
  (std::cout << ... << pieces) << '\n' << std::flush;
}

}  // namespace norv::upgrader::utils

#endif
