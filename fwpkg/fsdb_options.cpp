/*
 * Turns getopt_long results into FsdbOptions. AddFsdbLongOptions extends a caller's option table,
 * the caller hands each returned code to TakeFsdbOption, and CheckFsdbOptions judges the result
 * once, after the last option, because preset and extreme count together. A code that belongs to
 * another table comes back as kNotMine, so the caller can try its own options.
 */
#include "fwpkg/fsdb_options.h"

#include "fwpkg/cli_support.h"

namespace norv::fwpkg {

namespace {

// Lies above the range of a char, so it cannot collide with a short option letter.
constexpr int kPrefixOption = 400;
constexpr uint64_t kMaxJobs = 1024;

}  // namespace

const char kFsdbShortOptions[] = "0123456789ej:";

const char kFsdbOptionsHelp[] =
    "  -0 ... -6               xz preset (default 6); 7 to 9 are refused: their\n"
    "                          decoder needs more than the board's 16 MiB\n"
    "  -e, --extreme           the preset's slower extreme variant\n"
    "  -j, --jobs N            compression threads (default: one per CPU)\n"
    "      --prefix P          put P in front of every stored path (default: none,\n"
    "                          so ROOTFS/etc/x is stored as /etc/x)\n";

// Adds no all-zero end entry; getopt_long needs one, so the caller must append it last.
void AddFsdbLongOptions(std::vector<struct option>* options) {
  options->push_back({"extreme", no_argument, nullptr, 'e'});
  options->push_back({"jobs", required_argument, nullptr, 'j'});
  options->push_back({"prefix", required_argument, nullptr, kPrefixOption});
}

OptionResult TakeFsdbOption(int c, const char* argument, FsdbOptions* options,
                            std::string* error) {
  if (c >= '0' && c <= '9') {
    // A later digit replaces an earlier one: -1 -6 leaves preset 6.
    options->xz.preset = static_cast<uint32_t>(c - '0');
    return OptionResult::kTaken;
  }
  uint64_t jobs = 0;
  switch (c) {
    case 'e':
      options->xz.extreme = true;
      return OptionResult::kTaken;
    case 'j':
      if (!ParseNumber(argument, kMaxJobs, &jobs) || jobs == 0) {
        *error = std::string("invalid number of jobs '") + argument + "' (1 to " +
                 std::to_string(kMaxJobs) + ")";
        return OptionResult::kInvalid;
      }
      options->jobs = static_cast<unsigned>(jobs);
      return OptionResult::kTaken;
    case kPrefixOption:
      options->prefix = argument;
      return OptionResult::kTaken;
    default:
      return OptionResult::kNotMine;
  }
}

bool CheckFsdbOptions(const FsdbOptions& options, std::string* error) {
  return CheckDecoderFits(options.xz, error);
}

}  // namespace norv::fwpkg
