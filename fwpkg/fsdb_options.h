// The options that fwpkg fsdb and fwpkg build share: the xz preset, the
// number of compression threads and the path prefix.
#ifndef NORV_FWPKG_FSDB_OPTIONS_H
#define NORV_FWPKG_FSDB_OPTIONS_H

#include <getopt.h>

#include <string>
#include <vector>

#include "fwpkg/fsdb_builder.h"
#include "fwpkg/option_result.h"

namespace norv::fwpkg {

// Short options: the preset digits, -e and -j N.
extern const char kFsdbShortOptions[];
// The lines of --help that describe them.
extern const char kFsdbOptionsHelp[];

// Appends the long forms (--extreme, --jobs, --prefix).
void AddFsdbLongOptions(std::vector<struct option>* options);

// Takes option `c` (as getopt_long returned it) when it is one of these;
// kInvalid with *error set for a bad value.
OptionResult TakeFsdbOption(int c, const char* argument, FsdbOptions* options,
                            std::string* error);

// Checks the combination once all options are read: the preset's decoder
// must fit the board's memory limit.
bool CheckFsdbOptions(const FsdbOptions& options, std::string* error);

}  // namespace norv::fwpkg

#endif
