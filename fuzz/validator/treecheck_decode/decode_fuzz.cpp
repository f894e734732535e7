// DecompressToFile on arbitrary blobs, compared with liblzma's one-shot
// decoder. The first byte of an input chooses the case: bit 0, the stored
// digest is a wrong one; bit 1, an old file is in the target's place. The
// rest is the blob. Half of the mutations change the decoded content and
// encode it again (other presets and checks, a second stream, stream
// padding), so that whole streams of many sizes reach the decoding loop and
// not only blobs that fail their first check.
//
// Whatever the blob, the old file is untouched unless the content decoded
// completely and had the stored digest, the target then holds exactly what
// the one-shot decoder makes of the blob, and no temporary or journal record
// is left.
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/validator/treecheck_fuzz.h"
#include "validator/decompress.h"
#include "validator/file_hash.h"
#include "validator/staging.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize)
    __attribute__((weak));

namespace {

using norv::fuzz::treecheck::Violation;
using norv::upgrader::internal::StageResult;

// Contents beyond this are not followed: the target's file-size limit makes
// their writing fail, and the reference gives up on them.
constexpr size_t kLargestContent = 4u << 20;
const std::string kOld = "the old content\n";

// The one-shot decoding with the limits DecompressToFile has: the whole
// content, or false when the blob is not complete xz data within them.
bool Reference(const uint8_t* data, size_t size, std::string& content) {
  // Allocated once: clearing megabytes for every input would cost more than
  // the decoding.
  static std::vector<uint8_t> out(kLargestContent + 1);
  uint64_t memoryLimit = norv::upgrader::internal::kDecoderMemoryLimit;
  size_t in = 0, produced = 0;
  lzma_ret result = lzma_stream_buffer_decode(&memoryLimit, LZMA_CONCATENATED, nullptr, data, &in,
                                              size, out.data(), &produced, out.size());
  if (result != LZMA_OK || in != size || produced > kLargestContent) return false;
  content.assign(reinterpret_cast<const char*>(out.data()), produced);
  return true;
}

std::string ReadBack(const std::string& path) {
  std::string content;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) content.append(buffer, n);
    fclose(file);
  }
  return content;
}

// One xz stream of `content`; "" when liblzma refuses.
std::string Encode(const std::string& content, uint32_t preset, lzma_check check) {
  std::string out(lzma_stream_buffer_bound(content.size()), '\0');
  size_t written = 0;
  if (lzma_easy_buffer_encode(preset, check, nullptr,
                              reinterpret_cast<const uint8_t*>(content.data()), content.size(),
                              reinterpret_cast<uint8_t*>(out.data()), &written,
                              out.size()) != LZMA_OK) {
    return "";
  }
  out.resize(written);
  return out;
}

// The blob with its content changed and encoded again; "" when it cannot be.
std::string Reencoded(const uint8_t* blob, size_t length, size_t maxSize, unsigned seed) {
  if (LLVMFuzzerMutate == nullptr) return "";
  std::string content;
  if (!Reference(blob, length, content)) content.assign(reinterpret_cast<const char*>(blob), length);
  if (content.empty()) content = "x";
  // Contents compress, so they may grow beyond the input's own limit.
  size_t used = content.size();
  size_t room = std::max<size_t>(4 * maxSize, used + 64);
  content.resize(room);
  content.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(&content[0]), used, room));
  const lzma_check checks[] = {LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64,
                               LZMA_CHECK_SHA256};
  std::string encoded = Encode(content, (seed >> 2) % 4, checks[(seed >> 4) % 4]);
  if (encoded.empty()) return "";
  if (seed & 1) encoded += Encode(content.substr(0, content.size() / 3), 0, LZMA_CHECK_CRC32);
  if (seed & 2) encoded.append(4 * (1 + (seed >> 6) % 3), '\0');  // stream padding
  return encoded;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  if (size > 1 && maxSize > 1 && (seed >> 8) % 2 == 0) {
    std::string blob = Reencoded(data + 1, size - 1, maxSize - 1, seed);
    if (!blob.empty() && blob.size() + 1 <= maxSize) {
      std::memcpy(data + 1, blob.data(), blob.size());
      return blob.size() + 1;
    }
  }
  return LLVMFuzzerMutate ? LLVMFuzzerMutate(data, size, maxSize) : size;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  norv::fuzz::treecheck::AbsoluteArtifactPrefix(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  norv::fuzz::treecheck::PrepareProcess(kLargestContent);
  norv::fuzz::treecheck::ResetScratchRoot();
  const bool wrongDigest = data[0] & 1;
  const bool oldFile = data[0] & 2;
  const uint8_t* blob = data + 1;
  const size_t length = size - 1;
  const std::string target = std::string(norv::fuzz::treecheck::kWorkDirectory) + "/target";
  if (oldFile) norv::fuzz::treecheck::WriteScratchFile(target, kOld);

  std::string expected;
  bool decodes = Reference(blob, length, expected);
  std::string digest = decodes ? norv::upgrader::internal::TextHash(expected) : std::string(40, '0');
  if (wrongDigest) digest[0] = digest[0] == 'f' ? 'e' : 'f';
  StageResult result;
  std::vector<bool> placed;
  {
    norv::upgrader::internal::StagingJournal journal;
    norv::upgrader::internal::StagingBatch batch(journal);
    norv::upgrader::internal::WriteFailure failure;
    result = norv::upgrader::internal::DecompressToFile(target, 0640, blob,
                                                        static_cast<uint32_t>(length), digest,
                                                        true, batch, &failure);
    placed = batch.Commit();
  }

  if (decodes && !wrongDigest && result != StageResult::kStaged) {
    Violation("a blob that decodes with its digest was not staged");
  }
  if (!decodes && result == StageResult::kStaged) Violation("a blob that does not decode was staged");
  if (result == StageResult::kStaged) {
    if (placed != std::vector<bool>{true}) Violation("the staged file was not placed");
    if (ReadBack(target) != expected) Violation("the placed content differs from the reference");
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || (st.st_mode & 07777) != 0640) {
      Violation("the placed file lacks its mode");
    }
  } else {
    if (!placed.empty()) Violation("a file that was not staged was placed");
    if (oldFile ? ReadBack(target) != kOld : access(target.c_str(), F_OK) == 0) {
      Violation("the old file changed although nothing was staged");
    }
  }
  for (const std::string& directory : {std::string(norv::fuzz::treecheck::kWorkDirectory),
                                       std::string("/")}) {
    for (const std::string& name : norv::fuzz::treecheck::NamesIn(directory)) {
      if (name.rfind(".treecheck-", 0) == 0) Violation("left behind: " + directory + "/" + name);
    }
  }
  return 0;
}
