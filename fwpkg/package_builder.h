// Assembles an upgrade package in memory from byte strings, for tests and
// small fixtures that want to damage the bytes afterwards.
#ifndef NORV_FWPKG_PACKAGE_BUILDER_H
#define NORV_FWPKG_PACKAGE_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fwpkg/header_encoding.h"

namespace norv::fwpkg {

class PackageBuilder {
 public:
  PackageBuilder& SetHeader(const PackageHeaderFields& header);
  PackageBuilder& AddEntry(const std::string& data,
                           const EntryHeaderFields& fields = {});

  // The whole package as bytes. Fails only on a text longer than its field
  // or on sizes that do not fit in 32 bits.
  bool Build(std::string* package, std::string* error) const;
  // Convenience for tests: the package bytes; aborts on a build error.
  std::string Bytes() const;

  // Offset of entry `index`'s header and of its data within Bytes().
  uint32_t EntryHeaderOffset(size_t index) const;
  uint32_t EntryDataOffset(size_t index) const {
    return EntryHeaderOffset(index) + kHeaderSize;
  }

 private:
  struct Entry {
    std::string data;
    EntryHeaderFields fields;
  };
  PackageHeaderFields header_;
  std::vector<Entry> entries_;
};

}  // namespace norv::fwpkg

#endif
