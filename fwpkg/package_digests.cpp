/*
 * Seals the outer header, then walks the entries by the lengths in their headers and seals each
 * together with its data.
 */
#include "fwpkg/package_digests.h"

#include <cstdint>

#include "upgradeFile/package_format.h"

namespace norv::fwpkg {

namespace format = upgradeFile::format;

void MendDigests(unsigned char* data, size_t size) {
  using format::kHeaderSize;
  if (size < kHeaderSize) return;
  format::Seal(data);
  const uint32_t total = format::NumberAt(data, format::outer::kTotalDataLength);
  uint64_t sum = 0;
  for (size_t at = kHeaderSize; at + kHeaderSize <= size;) {
    const uint32_t length = format::NumberAt(data + at, format::entry::kDataLength);
    // The subtraction cannot wrap, as the loop condition leaves room for a header. An entry that
    // runs past the end is left unsealed.
    if (length > size - at - kHeaderSize) return;
    format::Seal(data + at, data + at + kHeaderSize, length);
    sum += length;
    at += kHeaderSize + length;
    if (sum == total) return;
  }
}

void MendDigests(std::string* package) {
  MendDigests(reinterpret_cast<unsigned char*>(&(*package)[0]), package->size());
}

}  // namespace norv::fwpkg
