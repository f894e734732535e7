// What is wrong with a package that does not verify, in words, for the
// tools that explain it: the reader's cause of a failed pass
// (UpgradeFile::Cause) and fwpkg's inspector say it the same way.
#ifndef NORV_UPGRADEFILE_PACKAGE_DAMAGE_H
#define NORV_UPGRADEFILE_PACKAGE_DAMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace norv::upgradeFile::damage {

// What is wrong with one entry.
constexpr char kDigestMismatch[] = "digest mismatch";
constexpr char kDataCut[] = "data cut short";
constexpr char kHeaderCut[] = "header cut short";
constexpr char kNotAnEntry[] = "not an entry header";

// "data cut short (483 of 3000 bytes)".
std::string CutShort(const char* what, uint64_t present, uint64_t whole);
// "entry 2: " and what is wrong with it.
std::string AtEntry(size_t index, const std::string& what);
// "outer header: " and the header's own text of why it was refused.
std::string AtOuterHeader(const std::string& why);
std::string OuterHeaderCut(uint64_t present);
std::string TooLarge(uint64_t fileSize);
// The entries' data lengths passed the outer total, or the file ended at an
// entry boundary before they met it.
std::string TotalNeverMet(uint64_t sumOfLengths, uint32_t total);

// A read that failed, rather than damage: "cannot read: " and the system's
// text for `error`.
std::string CannotRead(int error);
bool IsReadFailure(const std::string& cause);

}  // namespace norv::upgradeFile::damage

#endif
