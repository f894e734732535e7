// fwpkg verify: checks a package with the reader that fwinstall uses.
#include <cstdio>
#include <string>

#include "cli_support.h"
#include "command.h"
#include "package_inspector.h"
#include "upgrade_file.h"

namespace norv::fwpkg {

namespace {

const char kUsage[] =
    "Usage: fwpkg verify [-v] PKG\n"
    "Check the upgrade package PKG as the installer does: the outer header's\n"
    "digest and every entry's digest, in one pass. Exits 0 when it verifies,\n"
    "1 when it does not. The reason, on standard error, names the header or\n"
    "entry and what is wrong with it, as 'fwpkg info' does, followed by the\n"
    "line the installer logs for it.\n"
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
  if (!ok) return Fail(ReaderFailureLine(path, package.ErrorMessage()));
  std::printf("%s: ok, %s, %s\n", path.c_str(),
              Counted(package.InnerFiles().size(), "entry", "entries").c_str(),
              Counted(package.Header().FileSize(), "data byte", "data bytes").c_str());
  return kExitOk;
}

}  // namespace norv::fwpkg
