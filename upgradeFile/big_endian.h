// Big-endian numbers as the upgrade file stores them.
#ifndef NORV_UPGRADEFILE_BIG_ENDIAN_H
#define NORV_UPGRADEFILE_BIG_ENDIAN_H

#include <cstdint>

namespace norv::upgradeFile {

// Reads two bytes at any alignment. The operands are promoted to int, so the shift by 8 loses
// nothing: bytes 0x12, 0x34 give 0x1234.
inline uint16_t ReadBigEndian16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t ReadBigEndian32(const unsigned char* p) {
  // Widened before the shift: as a promoted int, a first byte of 0x80 or more would be shifted
  // into the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t ReadBigEndian64(const unsigned char* p) {
  return (static_cast<uint64_t>(ReadBigEndian32(p)) << 32) | ReadBigEndian32(p + 4);
}

inline void WriteBigEndian16(uint16_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

inline void WriteBigEndian32(uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

inline void WriteBigEndian64(uint64_t value, unsigned char* p) {
  WriteBigEndian32(static_cast<uint32_t>(value >> 32), p);
  WriteBigEndian32(static_cast<uint32_t>(value), p + 4);
}

}  // namespace norv::upgradeFile

#endif
