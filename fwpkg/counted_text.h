// A count with its noun in the singular or the plural.
#ifndef NORV_FWPKG_COUNTED_TEXT_H
#define NORV_FWPKG_COUNTED_TEXT_H

#include <cstdint>
#include <string>

namespace norv::fwpkg {

// "1 entry", "3 entries".
inline std::string Counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace norv::fwpkg

#endif
