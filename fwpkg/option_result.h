// What a subcommand's option helper made of one option from getopt_long.
#ifndef NORV_FWPKG_OPTION_RESULT_H
#define NORV_FWPKG_OPTION_RESULT_H

namespace norv::fwpkg {

enum class OptionResult {
  kNotMine,  // not one of the helper's options
  kTaken,
  kInvalid,  // one of them, with a bad value; the error tells why
};

}  // namespace norv::fwpkg

#endif
