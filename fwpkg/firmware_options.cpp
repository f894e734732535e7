/*
 * Adds the firmware version options to a command's option table, stores their values in a
 * FirmwareTerms, and checks the combination once parsing is over.
 */
#include "fwpkg/firmware_options.h"

#include <cstdint>

#include "fwpkg/cli_support.h"

namespace norv::fwpkg {

namespace {

// The codes start at 800, beyond the range of a char, so they cannot equal a short option letter.
enum FirmwareOption {
  kVersion = 800,
  kAllowDowngrade,
};

}  // namespace

void AddFirmwareLongOptions(std::vector<struct option>* options) {
  options->push_back({"version", required_argument, nullptr, kVersion});
  options->push_back({"allow-downgrade", no_argument, nullptr, kAllowDowngrade});
}

OptionResult TakeFirmwareOption(int c, const char* argument, FirmwareTerms* terms, std::string* error) {
  switch (c) {
    case kVersion:
      if (!ParseNumber(argument, UINT64_MAX, &terms->version)) {
        *error = std::string("invalid version '") + argument + "' (0 to " + std::to_string(UINT64_MAX) + ")";
        return OptionResult::kInvalid;
      }
      // Version 0 is valid, so a flag of its own records that a version was given.
      terms->versioned = true;
      return OptionResult::kTaken;
    case kAllowDowngrade:
      terms->allowDowngrade = true;
      return OptionResult::kTaken;
    default:
      return OptionResult::kNotMine;
  }
}

bool CheckFirmwareOptions(const FirmwareTerms& terms, std::string* error) {
  // The options may come in either order, so this can be judged only after the last one.
  if (!terms.allowDowngrade || terms.versioned) return true;
  *error = "--allow-downgrade needs the version it installs (--version N)";
  return false;
}

}  // namespace norv::fwpkg
