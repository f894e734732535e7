// The options of fwpkg sign and fwpkg build that put the firmware's version
// into the signed manifest: --version and --allow-downgrade.
#ifndef NORV_FWPKG_FIRMWARE_OPTIONS_H
#define NORV_FWPKG_FIRMWARE_OPTIONS_H

#include <getopt.h>

#include <string>
#include <vector>

#include "fwpkg/option_result.h"
#include "fwpkg/package_signer.h"

namespace norv::fwpkg {

void AddFirmwareLongOptions(std::vector<struct option>* options);

// Takes option `c` when it is one of them; kInvalid with *error set for a
// version that is no 64-bit number.
OptionResult TakeFirmwareOption(int c, const char* argument, FirmwareTerms* terms, std::string* error);

// Once all options are read: a downgrade is allowed only to a version.
bool CheckFirmwareOptions(const FirmwareTerms& terms, std::string* error);

}  // namespace norv::fwpkg

#endif
