// fwpkg extract: writes the data of one entry of a verified package.
#include <cstdio>
#include <string>

#include "fwpkg/atomic_output.h"
#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "upgradeFile/upgrade_file.h"

namespace norv::fwpkg {

namespace {

const char kUsage[] =
    "Usage: fwpkg extract [-v] PKG INDEX OUT\n"
    "Verify the upgrade package PKG, then write the data of entry INDEX\n"
    "(numbered from 0) to OUT. OUT appears only when complete.\n"
    "\n"
    "  -v, --verbose   show the reader's progress lines\n"
    "  -h, --help      show this help and exit\n";

}  // namespace

int RunExtract(int argc, char** argv) {
  bool verbose = false;
  if (auto done = ReadVerboseOptions("extract", kUsage, argc, argv, &verbose)) return *done;
  if (argc - optind != 3) return UsageError("extract", "expected PKG INDEX OUT");
  const std::string path = argv[optind];
  const std::string output = argv[optind + 2];
  uint64_t index = 0;
  // The limit is UINT32_MAX because the index is cast to unsigned int for ExtractFile.
  if (!ParseNumber(argv[optind + 1], UINT32_MAX, &index)) {
    return UsageError("extract", std::string("invalid index '") + argv[optind + 1] + "'");
  }

  std::string error;
  if (!CheckPackageFile(path, &error)) return Fail(error);
  norv::upgradeFile::UpgradeFile package(path);
  // Stands before ParseFile and lives until the return, so it spans both ParseFile and
  // ExtractFile.
  QuietStandardOutput quiet(verbose);
  if (!package.ParseFile()) {
    return Fail(path + ": does not verify: " + package.ErrorMessage());
  }
  size_t count = package.InnerFiles().size();
  // Entries count from 0: with 7 entries, 6 is the last index and 7 is refused.
  if (index >= count) {
    return Fail(path + ": no entry " + std::to_string(index) + " (entries 0 to " +
                std::to_string(count - 1) + ")");
  }

  // The output is opened only after the package has verified and the index is known to exist, so
  // neither failure touches OUT. The data goes to the temporary path, and only Commit, reached
  // when ExtractFile succeeded, gives it its final name.
  AtomicOutput target;
  if (!target.Open(output, &error)) return Fail(error);
  if (!package.ExtractFile(static_cast<unsigned int>(index), target.TempPath())) {
    return Fail(output + ": cannot extract entry " + std::to_string(index) + ": " +
                package.ErrorMessage());
  }
  if (!target.Commit(&error)) return Fail(error);
  return kExitOk;
}

}  // namespace norv::fwpkg
