// fwpkg create: writes a package whose entries are the given files in order.
#include <cstdio>
#include <string>
#include <vector>

#include "cli_support.h"
#include "command.h"
#include "header_options.h"
#include "package_writer.h"
#include "utils/path_names.h"

namespace norv::fwpkg {

namespace {
using upgrader::paths::BaseNameOf;


const char kUsageHead[] =
    "Usage: fwpkg create -o OUT [OPTION]... FILE...\n"
    "Write an upgrade package to OUT whose entries are the FILEs in order.\n"
    "OUT appears only when complete (written beside it, then renamed).\n"
    "\n"
    "  -o, --output OUT        the package to write (required)\n";

const char kUsageTail[] =
    "  -h, --help              show this help and exit\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. Each entry's header text\n"
    "is the file's base name (its first 32 bytes); its numbers are 0.\n"
    "An entry holds at most 4294967295 bytes, and so does the whole package.\n";

std::vector<struct option> Options() {
  std::vector<struct option> options = {{"output", required_argument, nullptr, 'o'},
                                        {"help", no_argument, nullptr, 'h'}};
  AddHeaderLongOptions(&options);
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

std::string EntryName(const std::string& path) { return BaseNameOf(path).substr(0, 32); }

}  // namespace

int RunCreate(int argc, char** argv) {
  ResetOptionParsing();
  std::string output;
  PackageHeaderFields header;
  std::string error;
  const std::vector<struct option> options = Options();
  for (int c; (c = getopt_long(argc, argv, "o:h", options.data(), nullptr)) != -1;) {
    switch (c) {
      case 'o': output = optarg; break;
      case 'h': std::printf("%s%s%s", kUsageHead, kHeaderOptionsHelp, kUsageTail); return kExitOk;
      default:
        switch (TakeHeaderOption(c, optarg, &header, &error)) {
          case OptionResult::kTaken: break;
          case OptionResult::kInvalid: return UsageError("create", error);
          case OptionResult::kNotMine: return OptionError("create", argc, argv);
        }
    }
  }
  if (output.empty()) return UsageError("create", "no output given (-o OUT)");
  if (optind >= argc) return UsageError("create", "no input files");
  if (!CheckHeaderOptions(header, &error)) return UsageError("create", error);

  std::vector<FileEntry> entries;
  for (int i = optind; i < argc; ++i) {
    FileEntry entry;
    entry.sourcePath = argv[i];
    entry.fields.textA = EntryName(entry.sourcePath);
    entries.push_back(entry);
  }
  if (!WritePackageFile(output, header, entries, &error)) return Fail(error);
  return kExitOk;
}

}  // namespace norv::fwpkg
