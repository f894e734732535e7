// fwpkg info: the header fields and every entry with its digest verdict,
// also for a damaged package.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/package_inspector.h"
#include "fwpkg/signature_lines.h"

namespace norv::fwpkg {

namespace {

const char kUsage[] =
    "Usage: fwpkg info PKG\n"
    "Show the outer header fields of the upgrade package PKG and every entry:\n"
    "index, header offset, data offset, data length, digest verdict and name.\n"
    "Each entry is judged on its own, so a damaged package still shows which\n"
    "entries are sound. Exits 0 for a whole package, 1 for a damaged or\n"
    "unreadable one. A signed package also shows the key it is signed with\n"
    "and whether the signature holds under that key (fwpkg verify --key tells\n"
    "whether that key is one a board trusts).\n"
    "\n"
    "  -h, --help   show this help and exit\n";

const struct option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Prints as much as the damage allows: one line when the header is cut short or its identity is
// wrong, and the fields as well when only another check failed.
void PrintHeader(const PackageReport& report) {
  if (!report.headerComplete) {
    std::printf("Outer header: cut short\n");
    return;
  }
  std::printf("Outer header: %s\n",
              report.headerOk ? "ok" : ("damaged (" + report.headerError + ")").c_str());
  // Without the identity the bytes need not be a header at all, so no fields are read from them. A
  // digest failure alone does not stop here, and the fields are shown beside the word "damaged".
  if (!report.headerIdentity) return;
  const auto& h = report.header;
  std::printf("  short value: %u\n", static_cast<unsigned>(h.ShortValue()));
  // Quoting keeps control bytes and NULs visible: the three bytes x, NUL, y print as "x\0y".
  std::printf("  text A: %s\n", Quoted(h.TextA()).c_str());
  std::printf("  text B: %s\n", Quoted(h.TextB()).c_str());
  std::printf("  text C: %s\n", Quoted(h.TextC()).c_str());
  std::printf("  value A: %" PRIu32 "\n", h.ValueA());
  std::printf("  text D: %s\n", Quoted(h.TextD()).c_str());
  std::printf("  text E: %s\n", Quoted(h.TextE()).c_str());
  std::printf("  value B: %" PRIu32 "\n", h.ValueB());
  std::printf("  total data length: %" PRIu32 "\n", h.FileSize());
}

void PrintEntry(size_t index, const EntryReport& entry) {
  const std::string verdict = entry.VerdictDetail();
  // With either of these verdicts there is no header to take a length or name from, so the length
  // column shows "-" and the line ends after the verdict.
  bool hasHeader = entry.verdict != EntryVerdict::kHeaderCut &&
                   entry.verdict != EntryVerdict::kNotAnEntry;
  std::printf("  %5zu  %13" PRIu64 "  %11" PRIu64 "  %10s  %-15s%s%s\n", index,
              entry.headerOffset, entry.dataOffset,
              hasHeader ? std::to_string(entry.length).c_str() : "-",
              verdict.c_str(), hasHeader ? "  " : "",
              hasHeader ? Quoted(entry.name).c_str() : "");
}

}  // namespace

int RunInfo(int argc, char** argv) {
  ResetOptionParsing();
  // The first option found decides the outcome, as help and an error both return; the loop body
  // never runs twice.
  for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
    if (c == 'h') {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    return OptionError("info", argc, argv);
  }
  if (optind >= argc) return UsageError("info", "no package given");
  if (argc - optind > 1) return UsageError("info", "more than one package given");
  const std::string path = argv[optind];

  PackageReport report;
  std::string error;
  // False means that no report could be made, and nothing has been printed yet. Damage is no
  // failure here: it is recorded in the report and judged at the end.
  if (!InspectPackage(path, &report, &error)) return Fail(error);

  std::printf("Package: %s\n", path.c_str());
  std::printf("File size: %" PRIu64 " bytes\n", report.fileSize);
  PrintHeader(report);
  std::printf("Entries: %zu\n", report.entries.size());
  if (!report.entries.empty()) {
    std::printf("  index  header offset  data offset      length  digest           name\n");
  }
  for (size_t i = 0; i < report.entries.size(); ++i) PrintEntry(i, report.entries[i]);
  // Prints its line between the entries and the trailing bytes, and returns what is wrong with the
  // signature, or an empty string.
  const std::string signatureProblem = PrintSignatureLine(path);
  if (report.trailingBytes > 0) {
    std::printf("Trailing bytes: %" PRIu64 " (not part of the package)\n",
                report.trailingBytes);
  }
  // Damage to the package itself is named before a signature problem, and only one of them is
  // reported. Trailing bytes alone leave the verdict at ok.
  std::string problem = report.FirstProblem();
  if (problem.empty()) problem = signatureProblem;
  std::printf("Verdict: %s\n", problem.empty() ? "ok" : "damaged");
  // Writes out the report before the error line goes to standard error, so the two keep their
  // order when both streams lead to the same place.
  std::fflush(stdout);
  if (!problem.empty()) return Fail(path + ": damaged: " + problem);
  return kExitOk;
}

}  // namespace norv::fwpkg
