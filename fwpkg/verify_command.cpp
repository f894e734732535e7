// fwpkg verify: checks a package with the reader that fwinstall uses.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/key_file_hints.h"
#include "fwpkg/package_inspector.h"
#include "fwpkg/read_progress.h"
#include "fwpkg/signature_lines.h"
#include "upgradeFile/upgrade_file.h"

namespace norv::fwpkg {

namespace {

const char kUsage[] =
    "Usage: fwpkg verify [-v] [-k PUBLIC]... PKG\n"
    "Check the upgrade package PKG as the installer does: the outer header's\n"
    "digest and every entry's digest, in one pass. Exits 0 when it verifies,\n"
    "1 when it does not. The reason, on standard error, names the header or\n"
    "entry and what is wrong with it, as 'fwpkg info' does, followed by the\n"
    "line the installer logs for it. On a terminal the progress is shown on\n"
    "standard error.\n"
    "\n"
    "  -v, --verbose   show the reader's progress lines\n"
    "  -k, --key PUBLIC  check the signature as a board whose key directory\n"
    "                  holds the PEM public key PUBLIC (repeatable)\n"
    "  -h, --help      show this help and exit\n";

// With a null flag pointer getopt_long returns the letter in the last column, so long and short
// options share one case in RunVerify. The row of zeros ends the table.
const struct option kOptions[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"key", required_argument, nullptr, 'k'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int RunVerify(int argc, char** argv) {
  bool verbose = false;
  std::vector<std::string> keyFiles;
  ResetOptionParsing();
  for (int c; (c = getopt_long(argc, argv, "vk:h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'v': verbose = true; break;
      case 'k': keyFiles.push_back(optarg); break;
      case 'h': std::fputs(kUsage, stdout); return kExitOk;
      default: return OptionError("verify", argc, argv);
    }
  }
  if (optind >= argc) return UsageError("verify", "no package given");
  if (argc - optind > 1) return UsageError("verify", "more than one package given");
  const std::string path = argv[optind];

  std::string error;
  uint64_t size = 0;
  if (!CheckPackageFile(path, &error, &size)) return Fail(error);
  for (const std::string& keyFile : keyFiles) {
    const std::string refusal = NotARegularKeyFile(keyFile);
    if (!refusal.empty()) return Fail(refusal);
  }
  norv::upgradeFile::UpgradeFile package(path);
  if (!keyFiles.empty()) package.KeepEntryDigests();
  bool ok;
  {
    QuietStandardOutput quiet(verbose);
    // The reader's own lines take the terminal with -v.
    std::optional<ReadProgress> progress;
    if (!verbose) progress.emplace("fwpkg verify", size);
    ok = package.ParseFile();
  }
  if (!ok) return Fail(ReaderFailureLine(path, package));
  if (!keyFiles.empty() && VerifySignature(package, keyFiles) != kExitOk) return kExitFailure;
  std::printf("%s: ok, %s, %s\n", path.c_str(),
              Counted(package.InnerFiles().size(), "entry", "entries").c_str(),
              Counted(package.Header().FileSize(), "data byte", "data bytes").c_str());
  return kExitOk;
}

}  // namespace norv::fwpkg
