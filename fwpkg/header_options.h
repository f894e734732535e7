// The outer-header options of fwpkg create, for the commands that write a
// package from other inputs: --short-value, --value-a, --value-b and
// --text-a to --text-e.
#ifndef NORV_FWPKG_HEADER_OPTIONS_H
#define NORV_FWPKG_HEADER_OPTIONS_H

#include <getopt.h>

#include <string>
#include <vector>

#include "fwpkg/header_encoding.h"
#include "fwpkg/option_result.h"

namespace norv::fwpkg {

extern const char kHeaderOptionsHelp[];

void AddHeaderLongOptions(std::vector<struct option>* options);

// Takes option `c` when it is a header option; kInvalid with *error set
// for a number out of range.
OptionResult TakeHeaderOption(int c, const char* argument, PackageHeaderFields* header,
                              std::string* error);

// Checks, once all options are read, that every text fits its field, so
// that a bad header is refused before any work is done.
bool CheckHeaderOptions(const PackageHeaderFields& header, std::string* error);

}  // namespace norv::fwpkg

#endif
