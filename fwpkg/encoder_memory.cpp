/*
 * Gives liblzma an allocator that keeps freed blocks and hands them out again for requests of
 * exactly the same size. The callbacks Allocate and Release find their object through the opaque
 * pointer and pass on to Take and Keep. The free list is unlocked, so one object must not serve
 * two threads at once.
 */
#include "fwpkg/encoder_memory.h"

#include <cstdlib>
#include <cstring>

namespace norv::fwpkg {

namespace {

// Each block starts with its size; the header keeps malloc's alignment.
constexpr size_t kHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t)
                                                                        : sizeof(size_t);

}  // namespace

EncoderMemory::EncoderMemory(uint64_t cacheLimit)
    : allocator_{&EncoderMemory::Allocate, &EncoderMemory::Release, this},
      cacheLimit_(cacheLimit) {}

// The allocator is built anew because its opaque pointer must name this object, not the one moved
// from.
EncoderMemory::EncoderMemory(EncoderMemory&& other) noexcept
    : allocator_{&EncoderMemory::Allocate, &EncoderMemory::Release, this},
      cacheLimit_(other.cacheLimit_),
      cachedBytes_(other.cachedBytes_),
      free_(std::move(other.free_)) {
  other.cachedBytes_ = 0;
  other.free_.clear();
}

EncoderMemory::~EncoderMemory() {
  for (const Block& block : free_) std::free(block.memory);
}

void* EncoderMemory::Allocate(void* self, size_t count, size_t size) {
  // Guards both the product and the header added in Take against overflow.
  if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
  return static_cast<EncoderMemory*>(self)->Take(count * size);
}

void EncoderMemory::Release(void* self, void* pointer) {
  if (pointer == nullptr) return;
  char* start = static_cast<char*>(pointer) - kHeader;
  size_t size;
  std::memcpy(&size, start, sizeof size);
  static_cast<EncoderMemory*>(self)->Keep(start, size);
}

void* EncoderMemory::Take(size_t size) {
  char* start = nullptr;
  // Searches from the newest block back; its header already holds the right size.
  for (size_t i = free_.size(); i-- > 0;) {
    if (free_[i].size != size) continue;
    start = static_cast<char*>(free_[i].memory);
    cachedBytes_ -= size;
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  if (start == nullptr) {
    start = static_cast<char*>(std::malloc(kHeader + size));
    if (start == nullptr) return nullptr;
    std::memcpy(start, &size, sizeof size);
  }
  return start + kHeader;
}

void EncoderMemory::Keep(void* memory, size_t size) {
  if (size > cacheLimit_) {
    std::free(memory);
    return;
  }
  // Drops the oldest blocks first until the new one fits.
  while (cachedBytes_ + size > cacheLimit_) {
    cachedBytes_ -= free_.front().size;
    std::free(free_.front().memory);
    free_.erase(free_.begin());
  }
  free_.push_back(Block{size, memory});
  cachedBytes_ += size;
}

}  // namespace norv::fwpkg
