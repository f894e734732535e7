// Decoding the xz-compressed contents of the filesystem database.
#ifndef NORV_UPGRADER_VALIDATOR_DECOMPRESS_H
#define NORV_UPGRADER_VALIDATOR_DECOMPRESS_H

#include <lzma.h>

#include <cstdint>
#include <memory>
#include <string>

#include "validator/file_hash.h"
#include "validator/staging.h"

namespace norv::upgrader::internal {

// Decoders never get more memory than this.
constexpr uint64_t kDecoderMemoryLimit = 16777216;

enum class DecodeResult {
  kComplete,     // every stream decoded to its end and was written
  kNotDecoded,   // liblzma failed; `code` holds its result
  kWriteFailed,  // writing the output failed
};

// One xz stream decoder, kept from one content to the next so that its
// dictionary and its output buffer are allocated once instead of for every
// file (a stream may ask for a 4 MiB dictionary even for a few bytes).
class XzDecoder {
 public:
  XzDecoder();
  ~XzDecoder();
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  // Decodes `data` (one xz stream, or several concatenated) into `fd`, with
  // a fresh stream set-up and input chunks of at most 8192 bytes; each
  // write(2) takes up to the output buffer's 64 KiB. `bytesWritten` counts
  // the decoded bytes written, `digest` takes them in.
  DecodeResult Decode(const uint8_t* data, uint32_t length, int fd, int& code,
                      uint64_t& bytesWritten, Sha1Digest& digest);
  // The same without a file: the decoded bytes are only counted and hashed.
  DecodeResult Decode(const uint8_t* data, uint32_t length, int& code, uint64_t& bytesDecoded,
                      Sha1Digest& digest);

 private:
  // Hands each piece of decoded output to `take`, which is false when it
  // cannot be written.
  template <typename Take>
  DecodeResult DecodeInto(const uint8_t* data, uint32_t length, int& code, uint64_t& bytes,
                          Sha1Digest& digest, Take take);

  lzma_stream stream_;
  std::unique_ptr<uint8_t[]> output_;
};

// XzDecoder::Decode with a decoder of its own.
DecodeResult DecodeXz(const uint8_t* data, uint32_t length, int fd, int& code,
                      uint64_t& bytesWritten, Sha1Digest& digest);

enum class StageResult {
  kStaged,       // the verified content waits in the batch
  kNotWritten,   // no temporary, no decoding or no writing; errno tells why
  kNotVerified,  // the decoded content's digest is not `sha1sum`
};

// Why DecompressToFile gave kNotWritten, for its caller to report.
struct WriteFailure {
  enum class Step {
    kOpen,    // the temporary could not be created
    kDecode,  // liblzma gave up
    kWrite,   // writing, syncing or closing the temporary failed
  };
  Step step = Step::kWrite;
  int error = 0;  // errno of the failed step; 0 for kDecode
  int code = 0;   // kDecode: liblzma's result
};

// Decodes `data` into a temporary beside `path` that gets the owner and
// exactly the mode `wanted` holds (see StagingBatch::Finish).
// The content is hashed as it is written, and only a content whose digest
// is `sha1sum` is added to `batch`, which later moves it into place; any
// other outcome removes the temporary and leaves the file at `path`
// untouched. A failed write leaves errno, and `failure`, telling why
// (ENOSPC for a full filesystem); nothing is reported from here. With
// `verbose`, a digest that differs is explained as VerifyHash explains it.
StageResult DecompressToFile(const std::string& path, const utils::FileAttributes& wanted,
                             const void* data, uint32_t length, const std::string& sha1sum,
                             bool verbose, StagingBatch& batch, XzDecoder& decoder,
                             WriteFailure* failure);
// The same with a decoder of its own.
StageResult DecompressToFile(const std::string& path, const utils::FileAttributes& wanted,
                             const void* data,
                             uint32_t length, const std::string& sha1sum, bool verbose,
                             StagingBatch& batch, WriteFailure* failure);

}  // namespace norv::upgrader::internal

#endif
