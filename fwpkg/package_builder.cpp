/*
 * Lays out a header and any number of entries as one byte string: the outer header, then each
 * entry's header and data in the order added. Build sums the data lengths first because the outer
 * header carries their total, and seals every entry header together with its data before appending
 * both. SetHeader and AddEntry only store what they are given, so errors show up in Build or
 * Bytes.
 */
#include "fwpkg/package_builder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fwpkg/header_encoding.h"
#include "upgradeFile/package_format.h"

namespace norv::fwpkg {

namespace {
constexpr uint64_t kMaxFieldValue = UINT32_MAX;
}  // namespace

PackageBuilder& PackageBuilder::SetHeader(const PackageHeaderFields& header) {
  header_ = header;
  return *this;
}

PackageBuilder& PackageBuilder::AddEntry(const std::string& data,
                                         const EntryHeaderFields& fields) {
  entries_.push_back({data, fields});
  return *this;
}

bool PackageBuilder::Build(std::string* package, std::string* error) const {
  uint64_t sum = 0;
  for (const auto& entry : entries_) sum += entry.data.size();
  if (sum > kMaxFieldValue) {
    *error = "total data length " + std::to_string(sum) + " does not fit in 32 bits";
    return false;
  }

  unsigned char header[kHeaderSize];
  if (!EncodeOuterHeader(header_, static_cast<uint32_t>(sum), header, error)) {
    return false;
  }
  // Assembled apart from *package, so a failure further down leaves the caller's string as it was.
  std::string out(reinterpret_cast<const char*>(header), kHeaderSize);
  for (const auto& entry : entries_) {
    if (!EncodeEntryHeader(entry.fields, static_cast<uint32_t>(entry.data.size()),
                           header, error)) {
      return false;
    }
    upgradeFile::format::Seal(header, reinterpret_cast<const unsigned char*>(entry.data.data()),
                              entry.data.size());
    out.append(reinterpret_cast<const char*>(header), kHeaderSize);
    out += entry.data;
  }
  *package = std::move(out);
  return true;
}

std::string PackageBuilder::Bytes() const {
  std::string package, error;
  if (!Build(&package, &error)) {
    std::fprintf(stderr, "PackageBuilder: %s\n", error.c_str());
    std::abort();
  }
  return package;
}

uint32_t PackageBuilder::EntryHeaderOffset(size_t index) const {
  // With data of 10 and 20 bytes, index 1 gives 2 * kHeaderSize + 10. An index at or past the
  // number of entries gives the end of the package.
  uint64_t offset = kHeaderSize;
  for (size_t i = 0; i < index && i < entries_.size(); ++i) {
    offset += kHeaderSize + entries_[i].data.size();
  }
  return static_cast<uint32_t>(offset);
}

}  // namespace norv::fwpkg
