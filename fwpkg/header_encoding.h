// The fields of the outer header and of an entry header as fwpkg takes
// them, and their encoding into the bytes of upgradeFile/package_format.h.
#ifndef NORV_FWPKG_HEADER_ENCODING_H
#define NORV_FWPKG_HEADER_ENCODING_H

#include <cstdint>
#include <optional>
#include <string>

#include "upgradeFile/package_format.h"

namespace norv::fwpkg {

using upgradeFile::format::kHeaderSize;

// Fields of the outer header. Texts are NUL-padded to their width
// (textA 32, textB 16, textC 8, textD 8, textE 8 bytes); a longer text is
// an error.
struct PackageHeaderFields {
  uint16_t shortValue = 0;
  std::string textA;
  std::string textB;
  std::string textC;
  uint32_t valueA = 0;
  std::string textD;
  std::string textE;
  uint32_t valueB = 0;
  // Total data length stored in the header. Unset: the sum of the entries'
  // data lengths, which is what a reader needs to find the last entry.
  std::optional<uint32_t> totalDataLength;
};

// Fields of an entry header. textA is NUL-padded to 32 bytes.
struct EntryHeaderFields {
  uint32_t valueA = 0;
  uint32_t valueB = 0;
  std::string textA;
};

// Encodes a complete outer header (digest included) into out[0..127]. Its
// total data length is fields.totalDataLength when set, else
// sumOfDataLengths.
bool EncodeOuterHeader(const PackageHeaderFields& fields,
                       uint32_t sumOfDataLengths, unsigned char out[kHeaderSize],
                       std::string* error);

// Encodes an entry header into out[0..127] with a zero digest field; the
// digest covers the data too and is filled in by the caller once known.
bool EncodeEntryHeader(const EntryHeaderFields& fields, uint32_t dataLength,
                       unsigned char out[kHeaderSize], std::string* error);

}  // namespace norv::fwpkg

#endif
