// fwpkg create: writes a package whose entries are the given files in order.
#include <cstdio>
#include <string>
#include <vector>

#include "cli_support.h"
#include "command.h"
#include "package_writer.h"

namespace norv::fwpkg {

namespace {

const char kUsage[] =
    "Usage: fwpkg create -o OUT [OPTION]... FILE...\n"
    "Write an upgrade package to OUT whose entries are the FILEs in order.\n"
    "OUT appears only when complete (written beside it, then renamed).\n"
    "\n"
    "  -o, --output OUT        the package to write (required)\n"
    "      --short-value N     outer header number at bytes 6-7 (default 0)\n"
    "      --value-a N         outer header number at bytes 64-67 (default 0)\n"
    "      --value-b N         outer header number at bytes 84-87 (default 0)\n"
    "      --text-a TEXT       outer header text, at most 32 bytes (default empty)\n"
    "      --text-b TEXT       at most 16 bytes (default empty)\n"
    "      --text-c TEXT       at most 8 bytes (default empty)\n"
    "      --text-d TEXT       at most 8 bytes (default empty)\n"
    "      --text-e TEXT       at most 8 bytes (default empty)\n"
    "  -h, --help              show this help and exit\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. Each entry's header text\n"
    "is the file's base name (its first 32 bytes); its numbers are 0.\n"
    "An entry holds at most 4294967295 bytes, and so does the whole package.\n";

enum Option {
  kShortValue = 256,
  kValueA,
  kValueB,
  kTextA,
  kTextB,
  kTextC,
  kTextD,
  kTextE,
};

const struct option kOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"short-value", required_argument, nullptr, kShortValue},
    {"value-a", required_argument, nullptr, kValueA},
    {"value-b", required_argument, nullptr, kValueB},
    {"text-a", required_argument, nullptr, kTextA},
    {"text-b", required_argument, nullptr, kTextB},
    {"text-c", required_argument, nullptr, kTextC},
    {"text-d", required_argument, nullptr, kTextD},
    {"text-e", required_argument, nullptr, kTextE},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

std::string EntryName(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return base.substr(0, 32);
}

bool SetNumber(const char* name, const char* text, uint64_t max, uint64_t* value,
               int* status) {
  if (ParseNumber(text, max, value)) return true;
  *status = UsageError("create", std::string("invalid ") + name + " '" + text +
                                     "' (0 to " + std::to_string(max) + ")");
  return false;
}

}  // namespace

int RunCreate(int argc, char** argv) {
  ResetOptionParsing();
  std::string output;
  PackageHeaderFields header;
  int status = kExitOk;
  uint64_t number = 0;
  for (int c; (c = getopt_long(argc, argv, "o:h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'o': output = optarg; break;
      case 'h': std::fputs(kUsage, stdout); return kExitOk;
      case kShortValue:
        if (!SetNumber("short value", optarg, UINT16_MAX, &number, &status)) return status;
        header.shortValue = static_cast<uint16_t>(number);
        break;
      case kValueA:
        if (!SetNumber("value A", optarg, UINT32_MAX, &number, &status)) return status;
        header.valueA = static_cast<uint32_t>(number);
        break;
      case kValueB:
        if (!SetNumber("value B", optarg, UINT32_MAX, &number, &status)) return status;
        header.valueB = static_cast<uint32_t>(number);
        break;
      case kTextA: header.textA = optarg; break;
      case kTextB: header.textB = optarg; break;
      case kTextC: header.textC = optarg; break;
      case kTextD: header.textD = optarg; break;
      case kTextE: header.textE = optarg; break;
      default: return OptionError("create", argc, argv);
    }
  }
  if (output.empty()) return UsageError("create", "no output given (-o OUT)");
  if (optind >= argc) return UsageError("create", "no input files");
  unsigned char encoded[kHeaderSize];
  std::string error;
  if (!EncodeOuterHeader(header, 0, encoded, &error)) {
    return UsageError("create", error);
  }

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
