/*
 * Builds the sentences that say why a package was refused, by joining fixed words with the numbers
 * given. Nothing is stored between calls. CannotRead and IsReadFailure share one prefix, so a
 * failed read can be told from damage by the text alone.
 */
#include "upgradeFile/package_damage.h"

#include <string.h>

#include "upgradeFile/package_format.h"

namespace norv::upgradeFile::damage {

namespace {
constexpr char kCannotRead[] = "cannot read: ";
}  // namespace

std::string CutShort(const char* what, uint64_t present, uint64_t whole) {
  return std::string(what) + " (" + std::to_string(present) + " of " + std::to_string(whole) +
         " bytes)";
}

std::string AtEntry(size_t index, const std::string& what) {
  return "entry " + std::to_string(index) + ": " + what;
}

std::string AtOuterHeader(const std::string& why) { return "outer header: " + why; }

std::string OuterHeaderCut(uint64_t present) {
  return CutShort("cut short inside the outer header", present, format::kHeaderSize);
}

std::string TooLarge(uint64_t fileSize) {
  return "too large: " + std::to_string(fileSize) +
         " bytes, and the board reads positions in a package as 32-bit numbers";
}

std::string TotalNeverMet(uint64_t sumOfLengths, uint32_t total) {
  return "the entries' data lengths (" + std::to_string(sumOfLengths) +
         " so far) never meet the total data length " + std::to_string(total);
}

std::string CannotRead(int error) { return kCannotRead + std::string(strerror(error)); }

bool IsReadFailure(const std::string& cause) {
  // The terminating NUL is left out of the comparison. The prefix must stand at the very start, so
  // a read failure wrapped by AtEntry no longer counts as one.
  return cause.compare(0, sizeof kCannotRead - 1, kCannotRead) == 0;
}

}  // namespace norv::upgradeFile::damage
