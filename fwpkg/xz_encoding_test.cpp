// The xz encoding of database contents: which presets fit the board's
// decoder, the dictionary each input gets, and streams assembled from
// separately encoded blocks.
#include "fwpkg/xz_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norv::fwpkg {
namespace {

// Returns what was decoded before the first result other than LZMA_OK and leaves that result in
// *result. With LZMA_CONCATENATED the decoder reports LZMA_STREAM_END only when told LZMA_FINISH,
// which fits here because the whole input is supplied at once.
std::string Decode(const std::vector<uint8_t>& stream, uint64_t memoryLimit, lzma_ret* result) {
  lzma_stream decoder = LZMA_STREAM_INIT;
  *result = lzma_stream_decoder(&decoder, memoryLimit, LZMA_CONCATENATED);
  std::string out;
  uint8_t buffer[8192];
  decoder.next_in = stream.data();
  decoder.avail_in = stream.size();
  while (*result == LZMA_OK) {
    decoder.next_out = buffer;
    decoder.avail_out = sizeof buffer;
    *result = lzma_code(&decoder, LZMA_FINISH);
    // Runs after the last call too, since the call that ends the stream may also deliver bytes.
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - decoder.avail_out);
  }
  lzma_end(&decoder);
  return out;
}

// Repeatable data for a given seed: one of eight letters per byte, so it compresses well without
// being a plain run. The letter comes from bits 16 to 18 because the lowest bits of such a
// generator repeat after a few steps.
std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>("abcdefgh"[(seed >> 16) & 7]);
  }
  return bytes;
}

TEST(XzEncodingTest, OnlyPresetsWhoseDecoderFitsSixteenMebibytesPass) {
  for (uint32_t preset = 0; preset <= 9; ++preset) {
    for (bool extreme : {false, true}) {
      std::string error;
      bool fits = CheckDecoderFits(XzSettings{preset, extreme}, &error);
      // The extreme flag leaves the dictionary size alone, so both variants of a preset must give
      // the same answer.
      EXPECT_EQ(fits, preset <= 6) << preset << (extreme ? "e" : "") << ": " << error;
      if (!fits) {
        EXPECT_NE(error.find("16777216 bytes"), std::string::npos) << error;
      }
    }
  }
  std::string error;
  // Preset 10 fails at the range test, before any memory is computed, and so gets the other
  // message.
  EXPECT_FALSE(CheckDecoderFits(XzSettings{10, false}, &error));
  EXPECT_EQ(error, "xz preset 10 does not exist (0 to 9)");
}

TEST(XzEncodingTest, DictionaryIsCappedToTheInput) {
  struct Case {
    uint32_t preset;
    uint64_t inputSize;
    uint32_t dictionary;
  };
  // The pair 4096 and 4097 marks the step to the next power of two. The rows for 100 MiB at preset
  // 6 and 5 MiB at preset 0 are stopped by the preset's own dictionary.
  const Case cases[] = {
      {6, 0, 4096},
      {6, 1, 4096},
      {6, 4096, 4096},
      {6, 4097, 8192},
      {6, 1000000, 1 << 20},
      {6, 5 << 20, 8 << 20},
      {6, 100u << 20, 8 << 20},  // never beyond the preset's
      {0, 5 << 20, 256 << 10},
      {3, 3 << 20, 4 << 20},
  };
  for (const Case& c : cases) {
    lzma_options_lzma options = LzmaOptionsFor(XzSettings{c.preset, false}, c.inputSize);
    EXPECT_EQ(options.dict_size, c.dictionary) << c.preset << " " << c.inputSize;
  }
}

TEST(XzEncodingTest, BlocksHoldThreeDictionariesAndAtLeastOneMebibyte) {
  EXPECT_EQ(BlockSizeFor(XzSettings{6, false}), 24u << 20);
  EXPECT_EQ(BlockSizeFor(XzSettings{6, true}), 24u << 20);
  EXPECT_EQ(BlockSizeFor(XzSettings{3, false}), 12u << 20);
  EXPECT_EQ(BlockSizeFor(XzSettings{0, false}), 1u << 20);
}

TEST(XzEncodingTest, StreamsDecodeToTheirInput) {
  // Size 0 takes the path without a block. 8192 and 8193 lie on either side of Decode's buffer
  // size, so the second needs another round of output.
  for (size_t size : {size_t(0), size_t(1), size_t(8192), size_t(8193), size_t(300000)}) {
    std::vector<uint8_t> input = Bytes(size, static_cast<uint32_t>(size));
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(EncodeStream(XzSettings{}, input.data(), input.size(), nullptr, &stream, &error)) << error;
    lzma_ret result;
    std::string decoded = Decode(stream, 16777216, &result);
    EXPECT_EQ(result, LZMA_STREAM_END) << size;
    EXPECT_EQ(decoded, std::string(input.begin(), input.end())) << size;
  }
}

TEST(XzEncodingTest, BlocksEncodedApartMakeOneStream) {
  const XzSettings settings{0, false};
  std::vector<uint8_t> input = Bytes(2500000, 5);
  std::vector<uint8_t> stream;
  std::string error;
  ASSERT_TRUE(AppendStreamHeader(&stream, &error));
  std::vector<XzBlockRecord> records;
  // 1 MiB at preset 0, so 2500000 bytes make two full blocks and a last one of 402848, the three
  // records expected below.
  const size_t block = static_cast<size_t>(BlockSizeFor(settings));
  for (size_t offset = 0; offset < input.size(); offset += block) {
    // Each block is encoded into a buffer of its own, as a worker does.
    std::vector<uint8_t> encoded;
    records.emplace_back();
    size_t length = std::min(block, input.size() - offset);
    ASSERT_TRUE(AppendBlock(settings, input.data() + offset, length, nullptr, &encoded, &records.back(),
                            &error));
    EXPECT_EQ(records.back().uncompressedSize, length);
    // An encoded block already includes its padding to a multiple of four bytes, so blocks can be
    // joined directly.
    stream.insert(stream.end(), encoded.begin(), encoded.end());
  }
  ASSERT_TRUE(AppendStreamEnd(records, &stream, &error)) << error;
  EXPECT_EQ(records.size(), 3u);
  lzma_ret result;
  std::string decoded = Decode(stream, 16777216, &result);
  EXPECT_EQ(result, LZMA_STREAM_END);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2.5 million
  // characters.
  EXPECT_TRUE(decoded == std::string(input.begin(), input.end()));

  // A damaged block fails its check, as on the board.
  stream[stream.size() / 2] ^= 0x40;
  // The changed byte may upset the LZMA2 decoding or only the CRC64; liblzma answers
  // LZMA_DATA_ERROR in both cases. The decoded text is of no interest here.
  Decode(stream, 16777216, &result);
  EXPECT_EQ(result, LZMA_DATA_ERROR);
}

// Without the cap, preset 6 would need 8 MiB of decoder memory for any file.
TEST(XzEncodingTest, SmallInputsDecodeInLittleMemory) {
  std::vector<uint8_t> input = Bytes(20000, 1);
  std::vector<uint8_t> stream;
  std::string error;
  ASSERT_TRUE(EncodeStream(XzSettings{6, false}, input.data(), input.size(), nullptr, &stream, &error));
  lzma_ret result;
  // 20000 bytes get a 32 KiB dictionary, which together with the decoder's state stays under these
  // 200 KiB. With preset 6's full 8 MiB the result would be LZMA_MEMLIMIT_ERROR.
  Decode(stream, 200 << 10, &result);
  EXPECT_EQ(result, LZMA_STREAM_END);
}

}  // namespace
}  // namespace norv::fwpkg
