#include "fwpkg/package_digests.h"

#include <cstdint>

#include "upgradeFile/big_endian.h"
#include "upgradeFile/md5.h"

namespace norv::fwpkg {

namespace {

constexpr size_t kHeader = 128;
constexpr size_t kDigested = 112;

void Digest(const unsigned char* header, const unsigned char* data, size_t dataSize, unsigned char out[16]) {
  md5_digest_state state;
  md5_init(&state);
  md5_append(&state, header, static_cast<int>(kDigested));
  md5_append(&state, data, static_cast<int>(dataSize));
  md5_finish(&state, out);
}

}  // namespace

void MendDigests(unsigned char* data, size_t size) {
  if (size < kHeader) return;
  Digest(data, nullptr, 0, data + kDigested);
  const uint32_t total = upgradeFile::ReadBigEndian32(data + 88);
  uint64_t sum = 0;
  for (size_t at = kHeader; at + kHeader <= size;) {
    const uint32_t length = upgradeFile::ReadBigEndian32(data + at + 12);
    if (length > size - at - kHeader) return;
    Digest(data + at, data + at + kHeader, length, data + at + kDigested);
    sum += length;
    at += kHeader + length;
    if (sum == total) return;
  }
}

void MendDigests(std::string* package) {
  MendDigests(reinterpret_cast<unsigned char*>(&(*package)[0]), package->size());
}

}  // namespace norv::fwpkg
