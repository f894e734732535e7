/*
 * Turns xz data into a verified temporary file, or only into a byte count and a digest. Both
 * Decode overloads run the one loop in DecodeInto and differ in the callable that takes the
 * output. DecompressToFile wraps that loop in a staging batch: Begin, decode, compare the digest,
 * Finish, with Abandon after a failed decode or a wrong digest. A decoder keeps its stream and
 * buffer between calls, so it can serve only one decoding at a time.
 */
#include "validator/decompress.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "utils/io.h"

namespace norv::upgrader::internal {

namespace {

// Input is handed to the decoder in chunks of this size.
constexpr size_t kChunkSize = 8192;
// Decoded output is written in pieces of up to this size.
constexpr size_t kOutputSize = 64 * 1024;

}  // namespace

// LZMA_STREAM_INIT lets lzma_end run even if nothing was ever decoded.
XzDecoder::XzDecoder() : stream_(LZMA_STREAM_INIT), output_(new uint8_t[kOutputSize]) {}

XzDecoder::~XzDecoder() { lzma_end(&stream_); }

DecodeResult XzDecoder::Decode(const uint8_t* data, uint32_t length, int fd, int& code,
                               uint64_t& bytesWritten, Sha1Digest& digest) {
  return DecodeInto(data, length, code, bytesWritten, digest,
                    [fd](const uint8_t* output, size_t size) { return io::WriteAll(fd, output, size); });
}

DecodeResult XzDecoder::Decode(const uint8_t* data, uint32_t length, int& code,
                               uint64_t& bytesDecoded, Sha1Digest& digest) {
  // Taking every piece means this overload never gives kWriteFailed.
  return DecodeInto(data, length, code, bytesDecoded, digest,
                    [](const uint8_t*, size_t) { return true; });
}

template <typename Take>
DecodeResult XzDecoder::DecodeInto(const uint8_t* data, uint32_t length, int& code,
                                   uint64_t& bytesWritten, Sha1Digest& digest, Take take) {
  // Set up again on the same stream: liblzma keeps the memory of the coders
  // it already has. A failed set-up ends the stream, so it shows as the
  // result of the first lzma_code call (LZMA_PROG_ERROR).
  lzma_ret setup = lzma_stream_decoder(&stream_, kDecoderMemoryLimit, LZMA_CONCATENATED);
  static_cast<void>(setup);
  uint8_t* output = output_.get();
  // An earlier decoding that failed leaves its old pointers in the kept stream, so input and
  // output both start afresh.
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  stream_.next_out = output;
  stream_.avail_out = kOutputSize;
  uint32_t supplied = 0;
  lzma_action action = LZMA_RUN;
  lzma_ret result;
  bytesWritten = 0;
  do {
    // Refills only once liblzma has used up the last chunk: 20000 bytes go in as 8192, 8192 and
    // 3616. With no input left, calls that make no progress end in LZMA_BUF_ERROR, which also
    // stops the loop for a length of 0.
    if (stream_.avail_in == 0 && supplied < length) {
      uint32_t chunk = std::min<uint32_t>(length - supplied, kChunkSize);
      stream_.next_in = data + supplied;
      stream_.avail_in = chunk;
      supplied += chunk;
      // With LZMA_CONCATENATED, liblzma reports LZMA_STREAM_END only after LZMA_FINISH, as another
      // stream could still follow.
      if (supplied == length) action = LZMA_FINISH;
    }
    result = lzma_code(&stream_, action);
    // Output produced in the same call as an error is still written.
    if (stream_.avail_out == 0 || result == LZMA_STREAM_END) {
      // A full buffer, or the rest at the end: 100000 bytes come out as 65536 and 34464.
      size_t produced = kOutputSize - stream_.avail_out;
      // Leaves before the digest and the count take the piece in, and `code` keeps the caller's
      // value.
      if (!take(output, produced)) return DecodeResult::kWriteFailed;
      digest.Update(output, produced);
      bytesWritten += produced;
      stream_.next_out = output;
      stream_.avail_out = kOutputSize;
    }
  } while (result == LZMA_OK);
  code = static_cast<int>(result);
  return result == LZMA_STREAM_END ? DecodeResult::kComplete : DecodeResult::kNotDecoded;
}

DecodeResult DecodeXz(const uint8_t* data, uint32_t length, int fd, int& code,
                      uint64_t& bytesWritten, Sha1Digest& digest) {
  XzDecoder decoder;
  return decoder.Decode(data, length, fd, code, bytesWritten, digest);
}

namespace {

// Fills `failure` and leaves errno as `error`.
StageResult NotWritten(WriteFailure::Step step, int error, int code, WriteFailure* failure) {
  *failure = WriteFailure{step, error, code};
  errno = error;
  return StageResult::kNotWritten;
}

}  // namespace

StageResult DecompressToFile(const std::string& path, const utils::FileAttributes& wanted,
                             const void* data, uint32_t length, const std::string& sha1sum,
                             bool verbose, StagingBatch& batch, WriteFailure* failure) {
  XzDecoder decoder;
  return DecompressToFile(path, wanted, data, length, sha1sum, verbose, batch, decoder, failure);
}

StageResult DecompressToFile(const std::string& path, const utils::FileAttributes& wanted,
                             const void* data, uint32_t length, const std::string& sha1sum,
                             bool verbose, StagingBatch& batch, XzDecoder& decoder,
                             WriteFailure* failure) {
  using Step = WriteFailure::Step;
  int fd = batch.Begin(path);
  // Nothing was begun, so there is nothing to abandon.
  if (fd < 0) return NotWritten(Step::kOpen, errno, 0, failure);
  int code = 0;
  uint64_t bytes = 0;
  Sha1Digest digest;
  DecodeResult result =
      decoder.Decode(static_cast<const uint8_t*>(data), length, fd, code, bytes, digest);
  if (result != DecodeResult::kComplete) {
    // Saved first, because the cleanup in Abandon may change errno. It matters only for a failed
    // write.
    int error = errno;
    batch.Abandon();
    // liblzma reports through `code`, not errno, so errno is set to 0 here.
    if (result == DecodeResult::kNotDecoded) return NotWritten(Step::kDecode, 0, code, failure);
    return NotWritten(Step::kWrite, error, 0, failure);
  }
  // The digest is known only after the whole content is in the temporary. A mismatch leaves
  // `failure` as it was.
  if (!DigestMatches(path, sha1sum, digest.HexText(), verbose)) {
    batch.Abandon();
    return StageResult::kNotVerified;
  }
  // No Abandon on this path: it relies on Finish to clean up after its own failure and to leave
  // errno set.
  if (!batch.Finish(wanted, bytes)) return NotWritten(Step::kWrite, errno, 0, failure);
  return StageResult::kStaged;
}

}  // namespace norv::upgrader::internal
