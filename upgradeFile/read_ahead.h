// The upgrade file's one front-to-back pass, read through one buffer that
// is filled far ahead of the headers and 1024-byte chunks the pass takes:
// tens of reads per megabyte instead of a thousand.
#ifndef NORV_UPGRADEFILE_READ_AHEAD_H
#define NORV_UPGRADEFILE_READ_AHEAD_H

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace norv::upgradeFile {

class ReadAhead {
 public:
  // The buffer is allocated here, once for the whole pass.
  ReadAhead(int fd, uint32_t capacity);

  // The pass will take at least `count` more bytes from here on: reads may
  // go that far ahead, and never further, so nothing behind what the pass
  // consumes is ever read.
  void Expect(uint64_t count) { expected_ = count; }

  // Takes the next `wanted` bytes (at most the capacity) and points `data`
  // at them. When fewer are buffered, one read(2) tops the buffer up,
  // retried only when a signal interrupted it before any byte came. Returns
  // the count taken: `wanted`, fewer when that read met the end of the file
  // or failed after some of them, or -1 (errno set) when it failed before
  // any. A short count ends the pass, as a short read does.
  ssize_t Take(uint32_t wanted, const unsigned char** data);

  // Takes up to `most` bytes as a run of `chunk`-byte chunks: the first
  // exactly as Take(min(chunk, most)) takes it, and behind it every further
  // whole chunk already buffered (the last one short only when it ends the
  // `most` bytes). Reads, counts and failures are those of taking the
  // chunks one by one; only the calls are fewer.
  ssize_t TakeChunks(uint32_t chunk, uint32_t most, const unsigned char** data);

 private:
  int fd_;
  uint32_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;
  uint32_t start_ = 0;  // the next byte to take
  uint32_t end_ = 0;    // behind the last byte read
  uint64_t expected_ = 0;
};

}  // namespace norv::upgradeFile

#endif
