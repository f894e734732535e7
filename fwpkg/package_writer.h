// Writes upgrade packages (the layout is in upgradeFile/package_format.h).
//
// Two ways in:
//  - WritePackageFile streams the contents of files on disk into a package
//    (no file is read whole) and puts it in place atomically: it writes a
//    temporary file in the target's directory, syncs it and renames it.
//  - PackageBuilder assembles a package in memory from byte strings, for
//    tests and small fixtures that want to damage the bytes afterwards.
#ifndef NORV_FWPKG_PACKAGE_WRITER_H
#define NORV_FWPKG_PACKAGE_WRITER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// One entry whose data is the contents of a file.
struct FileEntry {
  std::string sourcePath;
  EntryHeaderFields fields;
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

// The size of the regular file at `path`. It is opened (without waiting on
// a FIFO), so that a source that cannot be read is found before any output
// exists. Fails with one line that starts with `name`: "cannot open",
// "cannot read" or "not a regular file".
bool RegularFileSize(const std::string& path, const std::string& name, uint64_t* size,
                     std::string* error);

// Told the bytes of the package written so far and its whole size.
using PackageProgress = std::function<void(uint64_t written, uint64_t packageSize)>;

// Writes the package to `outputPath` through a temporary file in the same
// directory, fsynced and renamed into place; on failure nothing is left
// under either name. Fails (with one line naming the file and the cause)
// on an empty entry list, unreadable or non-regular sources, an entry of
// 4 GiB or more, a total or offset that does not fit in 32 bits, a text
// longer than its field, a source that changes size while it is copied,
// and any write error.
bool WritePackageFile(const std::string& outputPath,
                      const PackageHeaderFields& header,
                      const std::vector<FileEntry>& entries,
                      std::string* error, const PackageProgress& progress = {});

// In-memory package assembly.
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
