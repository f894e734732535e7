// The encoder memory of a worker: freed blocks come back for requests of
// the same size, the cache stays within its limit, and encoding through it
// gives the same bytes as encoding with malloc.
#include "fwpkg/encoder_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fwpkg/xz_encoding.h"

namespace norv::fwpkg {
namespace {

void* Alloc(const lzma_allocator* allocator, size_t size) {
  return allocator->alloc(allocator->opaque, 1, size);
}

void Free(const lzma_allocator* allocator, void* pointer) {
  allocator->free(allocator->opaque, pointer);
}

TEST(EncoderMemoryTest, FreedBlocksServeRequestsOfTheSameSize) {
  EncoderMemory memory(1 << 20);
  const lzma_allocator* allocator = memory.Allocator();
  void* first = Alloc(allocator, 1000);
  ASSERT_NE(first, nullptr);
  std::memset(first, 0xab, 1000);
  Free(allocator, first);
  EXPECT_EQ(memory.CachedBytes(), 1000u);
  void* other = Alloc(allocator, 999);  // another size: a new block
  EXPECT_NE(other, first);
  void* again = Alloc(allocator, 1000);
  EXPECT_EQ(again, first);
  EXPECT_EQ(memory.CachedBytes(), 0u);
  Free(allocator, again);
  Free(allocator, other);
  Free(allocator, nullptr);
  EXPECT_EQ(memory.CachedBytes(), 1999u);
}

TEST(EncoderMemoryTest, CacheStaysWithinItsLimit) {
  EncoderMemory memory(10000);
  const lzma_allocator* allocator = memory.Allocator();
  std::vector<void*> blocks;
  for (size_t size : {4000, 4001, 4002, 20000}) blocks.push_back(Alloc(allocator, size));
  for (void* block : blocks) Free(allocator, block);
  // The oldest block made room; the one beyond the limit was not kept.
  EXPECT_EQ(memory.CachedBytes(), 8003u);
  EXPECT_EQ(allocator->alloc(allocator->opaque, SIZE_MAX / 2, 4), nullptr);
}

TEST(EncoderMemoryTest, EncodingThroughItGivesTheSameBytes) {
  const XzSettings settings{6, false};
  EncoderMemory memory(EncoderMemoryUsage(settings) + (32u << 20));
  std::vector<uint8_t> input(300000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>((i * i) >> 7);
  std::vector<uint8_t> plain, cached;
  std::string error;
  ASSERT_TRUE(EncodeStream(settings, input.data(), input.size(), nullptr, &plain, &error));
  // Twice: the second time every block comes from the cache, not zeroed by malloc.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(EncodeStream(settings, input.data(), input.size(), memory.Allocator(), &cached,
                             &error));
    EXPECT_TRUE(cached == plain) << "round " << round;
  }
  EXPECT_GT(memory.CachedBytes(), 0u);
}

}  // namespace
}  // namespace norv::fwpkg
