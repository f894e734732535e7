/*
 * Checks the incremental MD5 against fixed digests and against OpenSSL's MD5(). The helpers run
 * init, append and finish on a fresh state and return lowercase hex, so a mismatch prints as
 * readable text. Messages are cut into pieces, shifted in memory or varied in length, and the
 * digest must depend on the bytes alone. Random messages come from fixed seeds, so a failing case
 * repeats on the next run. One test writes the bit counter in the state directly to reach its
 * carry.
 */
#include "upgradeFile/md5.h"

#include <openssl/md5.h>
#include <sys/mman.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each byte becomes two digits plus the NUL that snprintf writes, hence the three-byte buffer. The
// zero in the format keeps small values at full width: 0x0a gives "0a", not "a".
std::string Hex(const unsigned char digest[16]) {
  std::string out;
  char byte[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    out += byte;
  }
  return out;
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The length is narrowed to int for md5_append, so callers must stay within INT_MAX bytes.
std::string DigestInOne(const unsigned char* data, size_t length) {
  md5_digest_state state;
  unsigned char digest[16];
  md5_init(&state);
  md5_append(&state, data, static_cast<int>(length));
  md5_finish(&state, digest);
  return Hex(digest);
}

std::string DigestInOne(const std::string& message) {
  return DigestInOne(Bytes(message), message.size());
}

// Feeds the message in the given piece lengths (the last piece takes the
// rest); negative lengths are fed as such and must be ignored.
std::string DigestInPieces(const std::string& message,
                           const std::vector<int>& pieces) {
  md5_digest_state state;
  unsigned char digest[16];
  md5_init(&state);
  size_t at = 0;
  for (int piece : pieces) {
    md5_append(&state, Bytes(message) + at, piece);
    // Ignored pieces must not move the position. With 1, 0, 1, -5, 1 it ends at 3, and the last
    // append takes the other 997 of 1000 bytes.
    if (piece > 0) at += static_cast<size_t>(piece);
  }
  // The positive pieces must not add up to more than the message, or this unsigned subtraction
  // wraps. When they cover it exactly, as with a single 1000, this append gets length 0.
  md5_append(&state, Bytes(message) + at, static_cast<int>(message.size() - at));
  md5_finish(&state, digest);
  return Hex(digest);
}

std::string OpenSslDigest(const unsigned char* data, size_t length) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  // MD5() is deprecated in OpenSSL 3 but is the plainest reference here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(data, length, digest);
#pragma GCC diagnostic pop
  return Hex(digest);
}

// The C++ standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
// platform.
std::string RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(length, '\0');
  for (auto& c : out) c = static_cast<char>(generator() & 0xff);
  return out;
}

struct KnownDigest {
  const char* message;
  const char* digest;
};

TEST(Md5, Rfc1321TestSuite) {
  const KnownDigest cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestInOne(c.message), c.digest) << '"' << c.message << '"';
  }
}

// Lengths around the points where the padding jumps between 1 and 64 bytes,
// checked against digests of the RFC's definition (computed independently).
TEST(Md5, PaddingBoundaries) {
  // Padding is at least one byte and is followed by an 8-byte length. 55 + 1 + 8 = 64 still fits
  // in one block, while 56 bytes need a second block and so 64 bytes of padding.
  const struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestInOne(std::string(c.length, 'a')), c.digest)
        << c.length << " bytes";
  }
}

TEST(Md5, SplitFeedingGivesTheSameDigest) {
  const std::string message = RandomBytes(1000, 7);
  const std::string whole = DigestInOne(message);
  // The splits stop just before, on and just after a 64-byte block boundary, and mix in lengths
  // that must be ignored. The smallest int is written as -2147483647 - 1 because the literal
  // 2147483648 does not fit in an int. The row of primes adds up to 326, so a long rest follows
  // many short pieces.
  const std::vector<std::vector<int>> splits = {
      {0},
      {-1},
      {0, 0, 0},
      {1},
      {1, 0, 1, -5, 1},
      {55, 1},
      {56, 8},
      {63, 1, 64},
      {64, 64, 64},
      {65, -2147483647 - 1, 63},
      {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47},
      {999},
      {1000},
  };
  for (const auto& split : splits) {
    std::string pieces;
    for (int p : split) pieces += std::to_string(p) + " ";
    EXPECT_EQ(DigestInPieces(message, split), whole) << "split " << pieces;
  }
}

// 300 bytes fill four blocks one byte at a time and leave 44 bytes over for the finish.
TEST(Md5, ByteByByteFeeding) {
  const std::string message = RandomBytes(300, 11);
  std::vector<int> ones(message.size(), 1);
  EXPECT_EQ(DigestInPieces(message, ones), DigestInOne(message));
}

// A non-positive length must not touch the data pointer at all.
TEST(Md5, NonPositiveLengthDoesNotReadData) {
  // The result must be the digest of the empty message, which also shows that neither call changed
  // the bit count.
  md5_digest_state state;
  unsigned char digest[16];
  md5_init(&state);
  md5_append(&state, nullptr, 0);
  md5_append(&state, nullptr, -1);
  md5_finish(&state, digest);
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, UnalignedInputMatchesAligned) {
  const std::string message = RandomBytes(4096 + 3, 13);
  // 8-aligned storage with room to shift the start by 0..7 bytes.
  std::vector<uint64_t> storage(message.size() / 8 + 2);
  // The longest message is 4099 bytes, so the storage has 4099 / 8 + 2 = 514 words, or 4112 bytes.
  // Shifted by 7 it ends at byte 4106, still inside.
  unsigned char* base = reinterpret_cast<unsigned char*>(storage.data());
  for (size_t shift = 0; shift < 8; ++shift) {
    for (size_t length : {size_t{64}, size_t{65}, size_t{1000}, message.size()}) {
      std::copy(message.begin(), message.begin() + length, base + shift);
      EXPECT_EQ(DigestInOne(base + shift, length),
                DigestInOne(Bytes(message), length))
          << "shift " << shift << " length " << length;
    }
  }
}

TEST(Md5, BitCountCarriesIntoHighWord) {
  md5_digest_state state;
  md5_init(&state);
  // Adding one byte adds 8 bits: 0xfffffff8 + 8 wraps the low word to 0 and must carry 1 into the
  // high word. Only the counter is checked here, and the state is initialized again before the
  // next digest.
  state.bit_count[0] = 0xfffffff8u;  // one byte short of 2^32 bits
  const unsigned char byte = 0;
  md5_append(&state, &byte, 1);
  EXPECT_EQ(state.bit_count[0], 0u);
  EXPECT_EQ(state.bit_count[1], 1u);

  // 2^29 bytes are 2^32 bits: the length's top bits go to the high word.
  // Untouched anonymous pages read as zeros without using memory.
  const size_t size = size_t{1} << 29;
  // Read-only pages are enough because md5_append takes its data as const.
  void* zeros = mmap(nullptr, size, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  md5_init(&state);
  // 2^29 still fits in an int, but its bit count does not fit in the low word: 2^29 * 8 = 2^32
  // leaves 0 there and 1 in the high word.
  md5_append(&state, static_cast<const unsigned char*>(zeros),
             static_cast<int>(size));
  EXPECT_EQ(state.bit_count[0], 0u);
  EXPECT_EQ(state.bit_count[1], 1u);
  unsigned char digest[16];
  // The padding includes the high word of the length, so this digest comes out wrong if the carry
  // is lost.
  md5_finish(&state, digest);
  EXPECT_EQ(Hex(digest), "aa559b4e3523a6c931f08f4df52d58f2");
  munmap(zeros, size);
}

TEST(Md5, MatchesOpenSslOnRandomData) {
  std::mt19937 lengths(17);
  std::vector<size_t> sizes;
  // Lengths 0 to 300 meet each remainder modulo 64 at least four times. The random ones after them
  // reach up to 69999 bytes.
  for (size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (int i = 0; i < 200; ++i) sizes.push_back(lengths() % 70000);
  uint32_t seed = 100;
  for (size_t size : sizes) {
    const std::string data = RandomBytes(size, seed++);
    ASSERT_EQ(DigestInOne(data), OpenSslDigest(Bytes(data), data.size()))
        << size << " bytes";
  }
}

TEST(Md5, MatchesOpenSslWhenFedInReaderSizedPieces) {
  // The reader feeds 112 header bytes, then data in pieces of up to 1024.
  const std::string data = RandomBytes(112 + 5 * 1024 + 77, 23);
  // These pieces add up to 5232 bytes, and DigestInPieces feeds the remaining 77. As 112 is 64 +
  // 48, each data piece starts in the middle of a block.
  std::vector<int> pieces = {112, 1024, 1024, 1024, 1024, 1024};
  EXPECT_EQ(DigestInPieces(data, pieces), OpenSslDigest(Bytes(data), data.size()));
}

}  // namespace
