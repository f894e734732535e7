// xz encoding of file contents for the filesystem database. Every content
// is one xz stream (CRC64 check) of one or more LZMA2 blocks; the board
// decodes it with a 16 MiB memory limit, so the dictionary of every block
// must fit in that.
#ifndef NORV_FWPKG_XZ_ENCODING_H
#define NORV_FWPKG_XZ_ENCODING_H

#include <lzma.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norv::fwpkg {

// The memory limit of the board's decoder (treecheck).
constexpr uint64_t kBoardDecoderMemoryLimit = 16777216;

struct XzSettings {
  uint32_t preset = 6;  // 0 to 9
  bool extreme = false;
};

// "6" or "6e".
std::string PresetName(const XzSettings& settings);

// True when content compressed with the preset's full dictionary decodes
// within kBoardDecoderMemoryLimit; otherwise *error names the preset, the
// memory its decoder needs and the limit.
bool CheckDecoderFits(const XzSettings& settings, std::string* error);

// The preset's LZMA2 options for `inputSize` bytes of input: the
// dictionary is the preset's, reduced to the next power of two that holds
// the input (at least 4 KiB). A larger dictionary would compress no better
// and costs encoder set-up time and memory.
lzma_options_lzma LzmaOptionsFor(const XzSettings& settings, uint64_t inputSize);

// Content larger than this is split into blocks of this size that are
// compressed independently (three dictionaries, at least 1 MiB, as xz's
// threaded mode does), so that one large file keeps several cores busy.
uint64_t BlockSizeFor(const XzSettings& settings);

// The memory an encoder with the preset's full dictionary needs.
uint64_t EncoderMemoryUsage(const XzSettings& settings);

// What the stream's index records about one block.
struct XzBlockRecord {
  lzma_vli unpaddedSize = 0;
  lzma_vli uncompressedSize = 0;
};

// Appends one block holding `data` to *out. The encoder's memory comes from
// `allocator` (nullptr: malloc).
bool AppendBlock(const XzSettings& settings, const uint8_t* data, size_t size,
                 const lzma_allocator* allocator, std::vector<uint8_t>* out,
                 XzBlockRecord* record, std::string* error);

// The stream header, and the index and footer that end a stream whose
// blocks are `records`, in order.
bool AppendStreamHeader(std::vector<uint8_t>* out, std::string* error);
bool AppendStreamEnd(const std::vector<XzBlockRecord>& records, std::vector<uint8_t>* out,
                     std::string* error);

// A whole stream: header, one block (none for empty data), index, footer.
bool EncodeStream(const XzSettings& settings, const uint8_t* data, size_t size,
                  const lzma_allocator* allocator, std::vector<uint8_t>* out,
                  std::string* error);

}  // namespace norv::fwpkg

#endif
