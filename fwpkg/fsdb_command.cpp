// fwpkg fsdb: writes the filesystem database of a root-filesystem directory.
#include <cstdio>
#include <string>
#include <vector>

#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/fsdb_builder.h"
#include "fwpkg/fsdb_options.h"

namespace norv::fwpkg {

namespace {

// The usage text is split so that the options shared through kFsdbOptionsHelp appear between
// --output and --help.
const char kUsageHead[] =
    "Usage: fwpkg fsdb ROOTFS -o FILE [OPTION]...\n"
    "Write the filesystem database of the root filesystem ROOTFS to FILE: the\n"
    "tables dirs, files and links that treecheck reads, with each entry's mode\n"
    "(set-id and sticky bits included) and owner (uid, gid), each file's SHA-1,\n"
    "size and xz content, and an index on path.\n"
    "FILE appears only when complete (written beside it, then renamed).\n"
    "\n"
    "  -o, --output FILE       the database to write (required)\n";

const char kUsageTail[] =
    "  -h, --help              show this help and exit\n"
    "\n"
    "Devices, sockets and FIFOs cannot be stored: they are skipped, with one\n"
    "line for each kind. Hard links become separate file rows, told in one line.\n"
    "Files of 4 GiB or more are refused. On a terminal the progress is shown on\n"
    "standard error.\n";

std::vector<struct option> LongOptions() {
  std::vector<struct option> options = {
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
  };
  AddFsdbLongOptions(&options);
  // The all-zero element ends the table for getopt_long and must follow the shared options.
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

}  // namespace

// Reads the options, requires exactly one ROOTFS, and hands the work to BuildFilesystemDatabase.
// Usage errors return before the output is touched.
int RunFsdb(int argc, char** argv) {
  ResetOptionParsing();
  std::vector<struct option> longOptions = LongOptions();
  // The colon says that -o takes a value. The shared letters are appended, so they must not
  // include 'o' or 'h', which the loop handles first.
  std::string shortOptions = std::string("o:h") + kFsdbShortOptions;
  std::string output;
  FsdbOptions options;
  std::string error;
  for (int c; (c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) !=
              -1;) {
    if (c == 'o') {
      output = optarg;
      continue;
    }
    if (c == 'h') {
      std::printf("%s%s%s", kUsageHead, kFsdbOptionsHelp, kUsageTail);
      return kExitOk;
    }
    // What is neither -o nor -h goes to the shared options, which take it, reject its value or
    // disown it; a disowned code includes getopt_long's own error result.
    OptionResult taken = TakeFsdbOption(c, optarg, &options, &error);
    if (taken == OptionResult::kInvalid) return UsageError("fsdb", error);
    if (taken == OptionResult::kNotMine) return OptionError("fsdb", argc, argv);
  }
  if (output.empty()) return UsageError("fsdb", "no output given (-o FILE)");
  if (optind >= argc) return UsageError("fsdb", "no root filesystem given");
  // The usage line puts ROOTFS before -o, which works because getopt_long moves operands to the
  // end. For "fsdb root -o db", argc - optind is 1; a second directory makes it 2 and is refused.
  if (argc - optind > 1) return UsageError("fsdb", "more than one root filesystem given");
  if (!CheckFsdbOptions(options, &error)) return UsageError("fsdb", error);

  FsdbSummary summary;
  // The label starts both the notices of the walk and the progress line.
  if (!BuildFilesystemDatabase(argv[optind], output, options, "fwpkg fsdb", &summary, &error)) {
    return Fail(error);
  }
  // The summary goes to standard output, apart from notices and progress, which use standard
  // error.
  std::printf("%s: %s\n", output.c_str(), SummaryText(summary, options.xz).c_str());
  return kExitOk;
}

}  // namespace norv::fwpkg
