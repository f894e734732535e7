// MD5 (RFC 1321). The compression function is written out step by step so
// that the compiler keeps A-D in registers; it is the hot loop of package
// verification.
#include "upgradeFile/md5.h"

#include <cstring>

namespace {

const unsigned char kPadding[64] = {0x80};

inline uint32_t RotateLeft(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLittleEndian(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
#else
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
#endif
}

inline void StoreLittleEndian(uint32_t word, unsigned char* p) {
  p[0] = static_cast<unsigned char>(word);
  p[1] = static_cast<unsigned char>(word >> 8);
  p[2] = static_cast<unsigned char>(word >> 16);
  p[3] = static_cast<unsigned char>(word >> 24);
}

// The four round functions, in forms that need few instructions:
// F = (x & y) | (~x & z) and G = (x & z) | (y & ~z) select bits; G's two
// halves have no bit in common, so they are added separately, which lets
// the y & ~z half start before x is known.
#define MD5_STEP_F(a, b, c, d, word, constant, shift)          \
  a += (d ^ (b & (c ^ d))) + (word) + (constant);              \
  a = RotateLeft(a, shift) + b;
#define MD5_STEP_G(a, b, c, d, word, constant, shift)          \
  a += (word) + (constant) + (c & ~d);                         \
  a += (b & d);                                                \
  a = RotateLeft(a, shift) + b;
#define MD5_STEP_H(a, b, c, d, word, constant, shift)          \
  a += (b ^ c ^ d) + (word) + (constant);                      \
  a = RotateLeft(a, shift) + b;
#define MD5_STEP_I(a, b, c, d, word, constant, shift)          \
  a += (c ^ (b | ~d)) + (word) + (constant);                   \
  a = RotateLeft(a, shift) + b;

// Processes `count` consecutive 64-byte blocks. Each block's sixteen
// message words come from load(data, i); the chaining values stay in
// registers from one block to the next.
//
// The loop (under 2 KiB of code on either architecture) is aligned so that
// it never straddles a 4 KiB page: an emulator such as qemu-user links
// translated blocks directly only within a page, and a loop split across
// two pages costs a lookup for every 64-byte block.
template <typename Load>
__attribute__((aligned(2048))) inline void Compress(uint32_t chain[4], const unsigned char* data,
                                                    size_t count, Load load) {
  uint32_t a0 = chain[0], b0 = chain[1], c0 = chain[2], d0 = chain[3];
  for (; count > 0; --count, data += 64) {
  uint32_t a = a0, b = b0, c = c0, d = d0;

  MD5_STEP_F(a, b, c, d, load(data, 0), 0xd76aa478, 7)
  MD5_STEP_F(d, a, b, c, load(data, 1), 0xe8c7b756, 12)
  MD5_STEP_F(c, d, a, b, load(data, 2), 0x242070db, 17)
  MD5_STEP_F(b, c, d, a, load(data, 3), 0xc1bdceee, 22)
  MD5_STEP_F(a, b, c, d, load(data, 4), 0xf57c0faf, 7)
  MD5_STEP_F(d, a, b, c, load(data, 5), 0x4787c62a, 12)
  MD5_STEP_F(c, d, a, b, load(data, 6), 0xa8304613, 17)
  MD5_STEP_F(b, c, d, a, load(data, 7), 0xfd469501, 22)
  MD5_STEP_F(a, b, c, d, load(data, 8), 0x698098d8, 7)
  MD5_STEP_F(d, a, b, c, load(data, 9), 0x8b44f7af, 12)
  MD5_STEP_F(c, d, a, b, load(data, 10), 0xffff5bb1, 17)
  MD5_STEP_F(b, c, d, a, load(data, 11), 0x895cd7be, 22)
  MD5_STEP_F(a, b, c, d, load(data, 12), 0x6b901122, 7)
  MD5_STEP_F(d, a, b, c, load(data, 13), 0xfd987193, 12)
  MD5_STEP_F(c, d, a, b, load(data, 14), 0xa679438e, 17)
  MD5_STEP_F(b, c, d, a, load(data, 15), 0x49b40821, 22)

  MD5_STEP_G(a, b, c, d, load(data, 1), 0xf61e2562, 5)
  MD5_STEP_G(d, a, b, c, load(data, 6), 0xc040b340, 9)
  MD5_STEP_G(c, d, a, b, load(data, 11), 0x265e5a51, 14)
  MD5_STEP_G(b, c, d, a, load(data, 0), 0xe9b6c7aa, 20)
  MD5_STEP_G(a, b, c, d, load(data, 5), 0xd62f105d, 5)
  MD5_STEP_G(d, a, b, c, load(data, 10), 0x02441453, 9)
  MD5_STEP_G(c, d, a, b, load(data, 15), 0xd8a1e681, 14)
  MD5_STEP_G(b, c, d, a, load(data, 4), 0xe7d3fbc8, 20)
  MD5_STEP_G(a, b, c, d, load(data, 9), 0x21e1cde6, 5)
  MD5_STEP_G(d, a, b, c, load(data, 14), 0xc33707d6, 9)
  MD5_STEP_G(c, d, a, b, load(data, 3), 0xf4d50d87, 14)
  MD5_STEP_G(b, c, d, a, load(data, 8), 0x455a14ed, 20)
  MD5_STEP_G(a, b, c, d, load(data, 13), 0xa9e3e905, 5)
  MD5_STEP_G(d, a, b, c, load(data, 2), 0xfcefa3f8, 9)
  MD5_STEP_G(c, d, a, b, load(data, 7), 0x676f02d9, 14)
  MD5_STEP_G(b, c, d, a, load(data, 12), 0x8d2a4c8a, 20)

  MD5_STEP_H(a, b, c, d, load(data, 5), 0xfffa3942, 4)
  MD5_STEP_H(d, a, b, c, load(data, 8), 0x8771f681, 11)
  MD5_STEP_H(c, d, a, b, load(data, 11), 0x6d9d6122, 16)
  MD5_STEP_H(b, c, d, a, load(data, 14), 0xfde5380c, 23)
  MD5_STEP_H(a, b, c, d, load(data, 1), 0xa4beea44, 4)
  MD5_STEP_H(d, a, b, c, load(data, 4), 0x4bdecfa9, 11)
  MD5_STEP_H(c, d, a, b, load(data, 7), 0xf6bb4b60, 16)
  MD5_STEP_H(b, c, d, a, load(data, 10), 0xbebfbc70, 23)
  MD5_STEP_H(a, b, c, d, load(data, 13), 0x289b7ec6, 4)
  MD5_STEP_H(d, a, b, c, load(data, 0), 0xeaa127fa, 11)
  MD5_STEP_H(c, d, a, b, load(data, 3), 0xd4ef3085, 16)
  MD5_STEP_H(b, c, d, a, load(data, 6), 0x04881d05, 23)
  MD5_STEP_H(a, b, c, d, load(data, 9), 0xd9d4d039, 4)
  MD5_STEP_H(d, a, b, c, load(data, 12), 0xe6db99e5, 11)
  MD5_STEP_H(c, d, a, b, load(data, 15), 0x1fa27cf8, 16)
  MD5_STEP_H(b, c, d, a, load(data, 2), 0xc4ac5665, 23)

  MD5_STEP_I(a, b, c, d, load(data, 0), 0xf4292244, 6)
  MD5_STEP_I(d, a, b, c, load(data, 7), 0x432aff97, 10)
  MD5_STEP_I(c, d, a, b, load(data, 14), 0xab9423a7, 15)
  MD5_STEP_I(b, c, d, a, load(data, 5), 0xfc93a039, 21)
  MD5_STEP_I(a, b, c, d, load(data, 12), 0x655b59c3, 6)
  MD5_STEP_I(d, a, b, c, load(data, 3), 0x8f0ccc92, 10)
  MD5_STEP_I(c, d, a, b, load(data, 10), 0xffeff47d, 15)
  MD5_STEP_I(b, c, d, a, load(data, 1), 0x85845dd1, 21)
  MD5_STEP_I(a, b, c, d, load(data, 8), 0x6fa87e4f, 6)
  MD5_STEP_I(d, a, b, c, load(data, 15), 0xfe2ce6e0, 10)
  MD5_STEP_I(c, d, a, b, load(data, 6), 0xa3014314, 15)
  MD5_STEP_I(b, c, d, a, load(data, 13), 0x4e0811a1, 21)
  MD5_STEP_I(a, b, c, d, load(data, 4), 0xf7537e82, 6)
  MD5_STEP_I(d, a, b, c, load(data, 11), 0xbd3af235, 10)
  MD5_STEP_I(c, d, a, b, load(data, 2), 0x2ad7d2bb, 15)
  MD5_STEP_I(b, c, d, a, load(data, 9), 0xeb86d391, 21)

  a0 += a;
  b0 += b;
  c0 += c;
  d0 += d;
  }
  chain[0] = a0;
  chain[1] = b0;
  chain[2] = c0;
  chain[3] = d0;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

// Processes `count` consecutive 64-byte blocks starting at data. On a
// little-endian machine, 4-aligned input is read in place; any other input
// is assembled word by word from its bytes.
void ProcessBlocks(uint32_t chain[4], const unsigned char* data, size_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if ((reinterpret_cast<uintptr_t>(data) & 3) == 0) {
    // The caller's bytes, viewed as words: may_alias keeps this within the
    // aliasing rules.
    typedef uint32_t __attribute__((may_alias)) AliasedWord;
    Compress(chain, data, count, [](const unsigned char* block, int i) {
      return reinterpret_cast<const AliasedWord*>(block)[i];
    });
    return;
  }
#endif
  Compress(chain, data, count, [](const unsigned char* block, int i) {
    return LoadLittleEndian(block + 4 * i);
  });
}

}  // namespace

void md5_init(md5_digest_state* state) {
  state->bit_count[0] = 0;
  state->bit_count[1] = 0;
  state->chain[0] = 0x67452301;
  state->chain[1] = 0xefcdab89;
  state->chain[2] = 0x98badcfe;
  state->chain[3] = 0x10325476;
}

void md5_append(md5_digest_state* state, const unsigned char* data, int length) {
  if (length <= 0) return;
  uint32_t remaining = static_cast<uint32_t>(length);
  uint32_t fill = (state->bit_count[0] >> 3) & 63;

  uint32_t added_bits = remaining << 3;
  state->bit_count[1] += remaining >> 29;
  state->bit_count[0] += added_bits;
  if (state->bit_count[0] < added_bits) state->bit_count[1] += 1;

  if (fill != 0) {
    uint32_t room = 64 - fill;
    uint32_t copied = remaining < room ? remaining : room;
    std::memcpy(state->block + fill, data, copied);
    if (fill + copied < 64) return;
    ProcessBlocks(state->chain, state->block, 1);
    data += copied;
    remaining -= copied;
  }

  ProcessBlocks(state->chain, data, remaining / 64);
  data += remaining & ~63u;
  remaining &= 63;
  if (remaining > 0) std::memcpy(state->block, data, remaining);
}

void md5_finish(md5_digest_state* state, unsigned char digest[16]) {
  unsigned char length_bytes[8];
  StoreLittleEndian(state->bit_count[0], length_bytes);
  StoreLittleEndian(state->bit_count[1], length_bytes + 4);

  uint32_t fill = state->bit_count[0] >> 3;
  int pad_length = static_cast<int>(((55 - fill) & 63) + 1);
  md5_append(state, kPadding, pad_length);
  md5_append(state, length_bytes, 8);

  for (int i = 0; i < 4; ++i) StoreLittleEndian(state->chain[i], digest + 4 * i);
}
