// fwpkg verify: checks a package with the reader that fwinstall uses.
#include <cstdio>
#include <string>

#include "cli_support.h"
#include "command.h"
#include "upgrade_file.h"

namespace norv::fwpkg {

namespace {

const char kUsage[] =
    "Usage: fwpkg verify [-v] PKG\n"
    "Check the upgrade package PKG as the installer does: the outer header's\n"
    "digest and every entry's digest, in one pass. Exits 0 when it verifies,\n"
    "1 when it does not (the reason on standard error).\n"
    "\n"
    "  -v, --verbose   show the reader's progress lines\n"
    "  -h, --help      show this help and exit\n";

}  // namespace

int RunVerify(int argc, char** argv) {
  bool verbose = false;
  if (auto done = ReadVerboseOptions("verify", kUsage, argc, argv, &verbose)) return *done;
  if (optind >= argc) return UsageError("verify", "no package given");
  if (argc - optind > 1) return UsageError("verify", "more than one package given");
  const std::string path = argv[optind];

  std::string error;
  if (!CheckPackageFile(path, &error)) return Fail(error);
  norv::upgradeFile::UpgradeFile package(path);
  bool ok;
  {
    QuietStandardOutput quiet(verbose);
    ok = package.ParseFile();
  }
  if (!ok) return Fail(path + ": does not verify: " + package.ErrorMessage());
  std::printf("%s: ok, %zu entries, %u data bytes\n", path.c_str(),
              package.InnerFiles().size(), package.Header().FileSize());
  return kExitOk;
}

}  // namespace norv::fwpkg
