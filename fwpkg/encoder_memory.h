// Memory for the xz encoders of one worker thread. An encoder's match
// finder needs tens of MiB; allocated afresh for every file, that memory is
// mapped, faulted in and unmapped again each time, and with many threads
// the kernel spends more time on that (page-table updates on every core)
// than the encoder does on small files. Freed blocks are kept here and
// handed out again for a request of the same size. liblzma zeroes what it
// needs zeroed itself when an allocator is given.
#ifndef NORV_FWPKG_ENCODER_MEMORY_H
#define NORV_FWPKG_ENCODER_MEMORY_H

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norv::fwpkg {

class EncoderMemory {
 public:
  // Keeps at most `cacheLimit` bytes of freed blocks.
  explicit EncoderMemory(uint64_t cacheLimit);
  ~EncoderMemory();
  EncoderMemory(const EncoderMemory&) = delete;
  EncoderMemory& operator=(const EncoderMemory&) = delete;
  EncoderMemory(EncoderMemory&& other) noexcept;

  // For one thread at a time.
  const lzma_allocator* Allocator() const { return &allocator_; }
  uint64_t CachedBytes() const { return cachedBytes_; }

 private:
  struct Block {
    size_t size;
    void* memory;
  };

  static void* Allocate(void* self, size_t count, size_t size);
  static void Release(void* self, void* pointer);
  void* Take(size_t size);
  void Keep(void* memory, size_t size);

  lzma_allocator allocator_;
  uint64_t cacheLimit_;
  uint64_t cachedBytes_ = 0;
  std::vector<Block> free_;  // oldest first
};

}  // namespace norv::fwpkg

#endif
