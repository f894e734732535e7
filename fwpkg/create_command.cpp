// fwpkg create: writes a package whose entries are the given files in order.
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "fwpkg/board_rules.h"
#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/header_options.h"
#include "fwpkg/package_writer.h"
#include "fwpkg/progress_line.h"
#include "utils/path_names.h"

namespace norv::fwpkg {

namespace {
using upgrader::paths::BaseNameOf;


// The help text comes in two halves because RunCreate prints the shared header options between
// them.
const char kUsageHead[] =
    "Usage: fwpkg create -o OUT [OPTION]... FILE...\n"
    "Write an upgrade package to OUT whose entries are the FILEs in order.\n"
    "OUT appears only when complete (written beside it, then renamed).\n"
    "\n"
    "  -o, --output OUT        the package to write (required)\n"
    "      --any-arch          let entries 2 and 3 be a program and a library for\n"
    "                          another machine, and entry 4 any kernel image\n"
    "      --unchecked         pack entries 2 to 6 without looking at them (for\n"
    "                          stand-ins on the board simulator)\n";

// The last line ends in a colon because RunCreate prints the text of board::FindingRules()
// straight after it; new text belongs above that line.
const char kUsageTail[] =
    "  -h, --help              show this help and exit\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. Each entry's header text\n"
    "is the file's base name (its first 32 bytes); its numbers are 0.\n"
    "An entry holds at most 4294967295 bytes, and so does the whole package.\n"
    "\n"
    "What the board does with the package is checked. fwinstall unpacks entries\n"
    "2 to 7; in a package that has them, entry 2 (treecheck) must be a 32-bit\n"
    "ARM hard-float executable, entry 3 (the SQLite library) such a shared\n"
    "object, entry 4 an ARM zImage and entries 5 and 6 flattened device trees.\n"
    "Warnings tell when fwinstall would not find the package:\n";

// Both codes lie above the range of a char, so getopt_long can return them without clashing with
// the letters 'o' and 'h'. The header options must not use them either, since RunCreate tests for
// these two first.
constexpr int kAnyArch = 600;
constexpr int kUnchecked = 601;

std::vector<struct option> Options() {
  std::vector<struct option> options = {{"output", required_argument, nullptr, 'o'},
                                        {"any-arch", no_argument, nullptr, kAnyArch},
                                        {"unchecked", no_argument, nullptr, kUnchecked},
                                        {"help", no_argument, nullptr, 'h'}};
  AddHeaderLongOptions(&options);
  // getopt_long finds the end of the table by this all-zero element, so it has to stay last, after
  // whatever AddHeaderLongOptions appends.
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

// A base name of 40 bytes is cut to its first 32; a shorter one is kept whole.
std::string EntryName(const std::string& path) { return BaseNameOf(path).substr(0, 32); }

// Entries 2 to 6 hold what the board runs and flashes, once the package
// has every entry fwinstall unpacks. A source that cannot be sized is left
// to the writer, which names it.
bool CheckEntries(const std::vector<FileEntry>& entries, const ContentRules& rules,
                  std::string* error) {
  // With a wrong number of entries the content checks are skipped rather than failed: the package
  // is still written, and WarnAboutPackage reports the count afterwards.
  if (!board::EntryCountWarning(entries.size()).empty()) return true;
  // Entries are numbered from 0, so the third FILE on the command line is entry 2 in the checks
  // and in their messages.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& path = entries[i].sourcePath;
    uint64_t size = 0;
    std::string ignored;
    // The message is dropped on purpose: WritePackageFile meets the same source later and reports
    // it.
    if (!RegularFileSize(path, path, &size, &ignored)) continue;
    std::string name = "entry " + std::to_string(i) + " (" +
                       board::EntryTargetName(static_cast<unsigned>(i)) + ") " + path;
    // The first entry that fails ends the command, before the output has been started.
    if (!board::CheckEntry(static_cast<unsigned>(i), path, name, rules, error)) return false;
    // An entry that passed only because the rules were relaxed can still deserve a warning, so
    // this is asked after the check and does not stop the loop.
    const std::string warning = board::AnyArchWarning(static_cast<unsigned>(i), path, name, rules);
    if (!warning.empty()) Warn("create", warning);
  }
  return true;
}

// What keeps fwinstall from installing the package as it was written.
void WarnAboutPackage(const std::string& output, size_t entries) {
  WarnAboutPackageName("create", output);
  std::string warning = board::EntryCountWarning(entries);
  if (!warning.empty()) Warn("create", output + ": " + warning);
  struct stat st;
  // The size is read from the finished file, so this must run after the package has been written.
  // If stat fails, only the size warning is lost; the package itself is already in place.
  if (stat(output.c_str(), &st) != 0) return;
  warning = board::SizeWarning(static_cast<uint64_t>(st.st_size));
  if (!warning.empty()) Warn("create", output + ": " + warning);
}

}  // namespace

// Parses the options, builds one entry per FILE, checks the entries, writes the package and then
// warns. Usage errors and failed content checks return before WritePackageFile is called, so they
// leave an existing OUT as it was.
int RunCreate(int argc, char** argv) {
  ResetOptionParsing();
  std::string output;
  ContentRules rules;
  bool checked = true;
  PackageHeaderFields header;
  std::string error;
  const std::vector<struct option> options = Options();
  // optarg points into argv, so the values are copied or parsed while the loop runs. If an option
  // is repeated, such as -o, the last one counts.
  for (int c; (c = getopt_long(argc, argv, "o:h", options.data(), nullptr)) != -1;) {
    switch (c) {
      case 'o': output = optarg; break;
      case kAnyArch: rules.anyArchitecture = true; break;
      case kUnchecked: checked = false; break;
      case 'h':
        // Help returns at once: options after it are not looked at, while a bad option before it
        // has already ended the command.
        std::printf("%s%s%s%s", kUsageHead, kHeaderOptionsHelp, kUsageTail,
                    board::FindingRules().c_str());
        return kExitOk;
      default:
        // Codes this command does not know are offered to the header options. kNotMine therefore
        // means that nobody knows the option, or that getopt_long itself reported an error.
        switch (TakeHeaderOption(c, optarg, &header, &error)) {
          case OptionResult::kTaken: break;
          case OptionResult::kInvalid: return UsageError("create", error);
          case OptionResult::kNotMine: return OptionError("create", argc, argv);
        }
    }
  }
  if (output.empty()) return UsageError("create", "no output given (-o OUT)");
  if (optind >= argc) return UsageError("create", "no input files");
  // This waits until the loop is done, because only then are all header fields known.
  if (!CheckHeaderOptions(header, &error)) return UsageError("create", error);

  std::vector<FileEntry> entries;
  // getopt_long has moved the operands behind the options, so argv from optind on holds the FILEs
  // in the order given, which becomes the entry order. Only the header text is set here; the other
  // fields keep their defaults.
  for (int i = optind; i < argc; ++i) {
    FileEntry entry;
    entry.sourcePath = argv[i];
    entry.fields.textA = EntryName(entry.sourcePath);
    entries.push_back(entry);
  }
  // --unchecked skips only these content checks; the warnings about name, count and size after
  // writing still appear.
  if (checked && !CheckEntries(entries, rules, &error)) return Fail(error);
  {
    // The inner block ends the life of the progress line before WarnAboutPackage prints, and keeps
    // it alive as long as the callback that refers to it.
    ProgressLine progress("fwpkg create: writing " + output);
    auto show = [&progress](uint64_t written, uint64_t size) { progress.ShowBytes(written, size); };
    if (!WritePackageFile(output, header, entries, &error, show)) return Fail(error);
  }
  // Warnings do not change the exit status: a package that was written counts as success.
  WarnAboutPackage(output, entries.size());
  return kExitOk;
}

}  // namespace norv::fwpkg
