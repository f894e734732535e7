// Decoding the xz-compressed contents of the filesystem database.
#ifndef NORV_UPGRADER_VALIDATOR_DECOMPRESS_H
#define NORV_UPGRADER_VALIDATOR_DECOMPRESS_H

#include <cstdint>
#include <string>

#include "validator/staging.h"

namespace norv::upgrader::internal {

// Decoders never get more memory than this.
constexpr uint64_t kDecoderMemoryLimit = 16777216;

enum class DecodeResult {
  kComplete,     // every stream decoded to its end and was written
  kNotDecoded,   // liblzma failed; `code` holds its result
  kWriteFailed,  // writing the output failed
};

// Decodes `data` (one xz stream, or several concatenated) into `fd` with a
// fixed 8192-byte output buffer and input chunks of at most 8192 bytes.
// `bytesWritten` counts the decoded bytes written.
DecodeResult DecodeXz(const uint8_t* data, uint32_t length, int fd, int& code,
                      uint64_t& bytesWritten);

// Decodes `data` into a temporary beside `path` that gets exactly `mode` and
// is added to `batch`; the batch later moves it into place. False when the
// temporary cannot be created, the data does not decode or the writing
// fails; the temporary is then gone and the file at `path` is untouched.
// After a failed write, errno tells why (ENOSPC for a full filesystem).
bool DecompressToFile(const std::string& path, unsigned mode, const void* data, uint32_t length,
                      StagingBatch& batch);

}  // namespace norv::upgrader::internal

#endif
