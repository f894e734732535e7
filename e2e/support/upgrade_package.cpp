/*
 * Builds upgrade packages in memory and predicts the lines fwinstall's reader prints for them. A
 * test starts from InstallableEntries, may change entries or grow one with PadTo, and hands the
 * same entries to BuildPackage and to the line functions. Sizes and offsets all rest on one
 * layout: an outer header, then for each entry a header of the same size followed by its data. The
 * entries must therefore not change between building the package and computing the expected lines.
 */
#include "e2e/support/upgrade_package.h"

#include "fwpkg/package_builder.h"

namespace norv::e2e {

// The position in the list is the entry number that decides where the data is installed, so the
// order must stay. The device-tree images have 13 bytes of text before the pattern: 5013 bytes are
// two 2048-byte pages and 917 bytes.
PackageEntries InstallableEntries(const std::string& treecheck) {
  return {
      std::string(),                           // 0: filler, grown by PadTo
      "release notes of the test firmware\n",  // 1: never written
      treecheck,                               // 2: /tmp/treecheck
      "SQLITE LIBRARY " + PatternBytes(3000, 3),
      "KERNEL IMAGE " + PatternBytes(9000, 4),
      "KESTRA-A DTB " + PatternBytes(5000, 5),  // 2 pages and a part
      "KESTRA-B DTB " + PatternBytes(3100, 6),  // 1 page and a part
      "FILESYSTEM DB " + PatternBytes(700, 7),
  };
}

uint64_t PackageSize(const PackageEntries& entries) {
  uint64_t size = fwpkg::kHeaderSize;
  for (const std::string& data : entries) size += fwpkg::kHeaderSize + data.size();
  return size;
}

uint64_t TotalDataLength(const PackageEntries& entries) {
  uint64_t total = 0;
  for (const std::string& data : entries) total += data.size();
  return total;
}

bool PadTo(PackageEntries* entries, uint64_t totalSize, size_t fillerIndex) {
  if (fillerIndex >= entries->size()) return false;
  std::string& filler = (*entries)[fillerIndex];
  uint64_t others = PackageSize(*entries) - filler.size();
  // Checked before the subtraction below, which is unsigned and would wrap. Both failures return
  // with the entries unchanged.
  if (others > totalSize) return false;
  // The filler's old data is replaced, not extended, which is why its size was taken out of
  // others.
  filler = PatternBytes(static_cast<size_t>(totalSize - others), 1);
  return true;
}

std::string PatternBytes(size_t length, unsigned seed) {
  // 251 is prime: the pattern never lines up with a block or page size.
  std::string period(251, '\0');
  // 7 is odd, so the 251 values within a period are all different; the seed shifts where the
  // values start, which tells entries apart.
  for (size_t i = 0; i < period.size(); ++i)
    period[i] = static_cast<char>((i * 7 + seed * 13 + 1) % 256);
  std::string bytes;
  bytes.reserve(length);
  while (bytes.size() + period.size() <= length) bytes += period;
  // The last, partial period: 700 bytes are two whole periods (502 bytes) and the first 198 bytes
  // of a third.
  bytes.append(period, 0, length - bytes.size());
  return bytes;
}

std::string BuildPackage(const PackageEntries& entries, const fwpkg::PackageHeaderFields& header) {
  fwpkg::PackageBuilder builder;
  builder.SetHeader(header);
  for (size_t i = 0; i < entries.size(); ++i) {
    fwpkg::EntryHeaderFields fields;
    fields.textA = "entry" + std::to_string(i);
    builder.AddEntry(entries[i], fields);
  }
  return builder.Bytes();
}

uint64_t EntryHeaderOffset(const PackageEntries& entries, size_t index) {
  uint64_t offset = fwpkg::kHeaderSize;
  // An index past the last entry gives the end of the package, the same value as PackageSize.
  for (size_t i = 0; i < index && i < entries.size(); ++i)
    offset += fwpkg::kHeaderSize + entries[i].size();
  return offset;
}

std::vector<std::string> ParseLines(const PackageEntries& entries, size_t entriesRead,
                                    uint64_t total) {
  std::vector<std::string> lines = {"Upgrade file size" + std::to_string(total)};
  for (size_t i = 0; i < entriesRead && i < entries.size(); ++i) {
    // The running total includes this entry's header but not yet its data. With 128-byte headers
    // and entries of 10 and 20 bytes, the totals are 256 and 394.
    uint64_t afterHeader = EntryHeaderOffset(entries, i) + fwpkg::kHeaderSize;
    lines.push_back("Read " + std::to_string(fwpkg::kHeaderSize) + " bytes: Total " +
                    std::to_string(afterHeader));
    lines.push_back("Bytes to read " + std::to_string(entries[i].size()));
  }
  return lines;
}

std::vector<std::string> ParseLines(const PackageEntries& entries) {
  return ParseLines(entries, entries.size(), TotalDataLength(entries));
}

std::vector<std::string> ExtractLines(const PackageEntries& entries, size_t count) {
  std::vector<std::string> lines;
  // Entries before the first installed one are never extracted; a count reaching past the last
  // entry is cut there.
  for (size_t i = kFirstInstalledEntry; i < kFirstInstalledEntry + count && i < entries.size(); ++i)
    lines.push_back("Bytes to extract " + std::to_string(entries[i].size()));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace norv::e2e
