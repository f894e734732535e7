// A permission mode as fwpkg's messages write it: in octal, as chmod takes
// it ("0755"). The board's own messages keep theirs.
#ifndef NORV_FWPKG_MODE_TEXT_H
#define NORV_FWPKG_MODE_TEXT_H

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace norv::fwpkg {

inline std::string OctalMode(uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04" PRIo32, mode);
  return text;
}

}  // namespace norv::fwpkg

#endif
