// Digests as lower-case hexadecimal text, as the filesystem database and the
// staging names hold them.
#ifndef NORV_UPGRADER_UTILS_HEX_TEXT_H
#define NORV_UPGRADER_UTILS_HEX_TEXT_H

#include <cstddef>
#include <string>

namespace norv::upgrader::hex {

inline std::string HexText(const unsigned char* bytes, size_t count) {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kHexDigits[bytes[i] >> 4]);
    text.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace norv::upgrader::hex

#endif
