/*
 * Builds xz streams from parts with liblzma's buffer functions: a header, independently encoded
 * blocks, then an index and footer. EncodeStream does it all for one piece of data. A caller that
 * encodes blocks apart must keep the record AppendBlock fills for each one and pass the records to
 * AppendStreamEnd in stream order. Nothing is shared between calls except through these arguments.
 * CheckDecoderFits belongs before the rest, since LzmaOptionsFor and BlockSizeFor have no way to
 * report a preset that does not exist.
 */
#include "fwpkg/xz_encoding.h"

#include <algorithm>

namespace norv::fwpkg {

namespace {

// Header, blocks and footer all use this one value. They have to agree, or a decoder rejects the
// stream.
constexpr lzma_check kCheck = LZMA_CHECK_CRC64;
constexpr uint64_t kMinimumBlockSize = 1 << 20;

uint32_t PresetFlags(const XzSettings& settings) {
  return settings.preset | (settings.extreme ? LZMA_PRESET_EXTREME : 0);
}

// lzma_lzma_preset returns true on failure, hence the negation. For a preset above 9 it is not
// called and *options stays unset.
bool PresetOptions(const XzSettings& settings, lzma_options_lzma* options) {
  return settings.preset <= 9 && !lzma_lzma_preset(options, PresetFlags(settings));
}

std::string Mebibytes(uint64_t bytes) {
  uint64_t whole = bytes >> 20;
  // Tenths are cut off, not rounded: 1600000 bytes leave 551424 past the first MiB, times ten and
  // shifted gives 5, so "1.5 MiB". A zero tenth is dropped, as in "8 MiB".
  uint64_t tenths = ((bytes & ((1 << 20) - 1)) * 10) >> 20;
  return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " MiB";
}

std::string LzmaFailure(const char* what, lzma_ret result) {
  return std::string(what) + " failed (liblzma error " + std::to_string(result) + ")";
}

}  // namespace

std::string PresetName(const XzSettings& settings) {
  return std::to_string(settings.preset) + (settings.extreme ? "e" : "");
}

bool CheckDecoderFits(const XzSettings& settings, std::string* error) {
  lzma_options_lzma options;
  if (!PresetOptions(settings, &options)) {
    *error = "xz preset " + PresetName(settings) + " does not exist (0 to 9)";
    return false;
  }
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The figure covers the decoder's own state as well as the dictionary. Preset 7 therefore fails,
  // as its 16 MiB dictionary alone already equals the limit.
  uint64_t needed = lzma_raw_decoder_memusage(filters);
  if (needed <= kBoardDecoderMemoryLimit) return true;
  *error = "xz preset " + PresetName(settings) + " needs " + std::to_string(needed) +
           " bytes of decoder memory (dictionary " + Mebibytes(options.dict_size) +
           "), more than the board's decoder limit of " +
           std::to_string(kBoardDecoderMemoryLimit) + " bytes (16 MiB); use preset 6 or lower";
  return false;
}

lzma_options_lzma LzmaOptionsFor(const XzSettings& settings, uint64_t inputSize) {
  lzma_options_lzma options;
  PresetOptions(settings, &options);
  // Doubles from 4 KiB until the input fits or the preset's size is reached: 5000 bytes get 8192,
  // while 100 MiB at preset 6 stop at 8 MiB. The minimum below keeps the preset's size as the
  // ceiling.
  uint64_t dictionary = LZMA_DICT_SIZE_MIN;
  while (dictionary < inputSize && dictionary < options.dict_size) dictionary <<= 1;
  options.dict_size = static_cast<uint32_t>(std::min<uint64_t>(dictionary, options.dict_size));
  return options;
}

uint64_t BlockSizeFor(const XzSettings& settings) {
  lzma_options_lzma options;
  PresetOptions(settings, &options);
  // Preset 6 gives 3 * 8 = 24 MiB. Preset 0 gives 768 KiB, which is raised to 1 MiB.
  return std::max<uint64_t>(3 * static_cast<uint64_t>(options.dict_size), kMinimumBlockSize);
}

uint64_t EncoderMemoryUsage(const XzSettings& settings) {
  lzma_options_lzma options;
  // 0 stands for a preset that does not exist, not for an encoder without memory needs.
  if (!PresetOptions(settings, &options)) return 0;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_encoder_memusage(filters);
}

bool AppendBlock(const XzSettings& settings, const uint8_t* data, size_t size,
                 const lzma_allocator* allocator, std::vector<uint8_t>* out,
                 XzBlockRecord* record, std::string* error) {
  lzma_options_lzma options = LzmaOptionsFor(settings, size);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.version = 0;
  block.check = kCheck;
  block.filters = filters;
  size_t start = out->size();
  // Room for the worst case, cut back below to what was written. A failed encoding leaves
  // `position` at `start`, so *out then has its old length again.
  out->resize(start + lzma_block_buffer_bound(size));
  size_t position = start;
  lzma_ret result = lzma_block_buffer_encode(&block, allocator, data, size, out->data(),
                                             &position, out->size());
  out->resize(position);
  if (result != LZMA_OK) {
    *error = LzmaFailure("xz block encoding", result);
    return false;
  }
  // Valid only after encoding, which fills in the block's header and compressed sizes.
  record->unpaddedSize = lzma_block_unpadded_size(&block);
  record->uncompressedSize = block.uncompressed_size;
  return true;
}

bool AppendStreamHeader(std::vector<uint8_t>* out, std::string* error) {
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = kCheck;
  uint8_t header[LZMA_STREAM_HEADER_SIZE];
  lzma_ret result = lzma_stream_header_encode(&flags, header);
  if (result != LZMA_OK) {
    *error = LzmaFailure("xz stream header encoding", result);
    return false;
  }
  out->insert(out->end(), header, header + sizeof header);
  return true;
}

bool AppendStreamEnd(const std::vector<XzBlockRecord>& records, std::vector<uint8_t>* out,
                     std::string* error) {
  lzma_index* index = lzma_index_init(nullptr);
  if (index == nullptr) {
    *error = "xz index: out of memory";
    return false;
  }
  lzma_ret result = LZMA_OK;
  for (const XzBlockRecord& record : records) {
    result = lzma_index_append(index, nullptr, record.unpaddedSize, record.uncompressedSize);
    // Leaves the loop without returning, so that the index is still freed below.
    if (result != LZMA_OK) break;
  }
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = kCheck;
  // Taken once all records are in. The footer stores it so that a reader starting from the end can
  // find the index.
  flags.backward_size = lzma_index_size(index);
  if (result == LZMA_OK) {
    size_t start = out->size();
    out->resize(start + flags.backward_size + LZMA_STREAM_HEADER_SIZE);
    size_t position = start;
    result = lzma_index_buffer_encode(index, out->data(), &position, out->size());
    // The index encoder has moved `position` to its end, which is where the footer belongs.
    if (result == LZMA_OK) result = lzma_stream_footer_encode(&flags, out->data() + position);
  }
  lzma_index_end(index, nullptr);
  if (result != LZMA_OK) {
    *error = LzmaFailure("xz index encoding", result);
    return false;
  }
  return true;
}

bool EncodeStream(const XzSettings& settings, const uint8_t* data, size_t size,
                  const lzma_allocator* allocator, std::vector<uint8_t>* out,
                  std::string* error) {
  out->clear();
  if (!AppendStreamHeader(out, error)) return false;
  std::vector<XzBlockRecord> records;
  // Empty data gets no block, so its index lists no records.
  if (size > 0) {
    records.emplace_back();
    if (!AppendBlock(settings, data, size, allocator, out, &records.back(), error)) return false;
  }
  return AppendStreamEnd(records, out, error);
}

}  // namespace norv::fwpkg
