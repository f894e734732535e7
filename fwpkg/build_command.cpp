// fwpkg build: a complete upgrade package from a root filesystem, a kernel
// image and the two device trees, in one step.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fwpkg/board_rules.h"
#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/firmware_options.h"
#include "fwpkg/fsdb_options.h"
#include "fwpkg/header_options.h"
#include "fwpkg/signing_key.h"
#include "fwpkg/upgrade_package.h"

namespace norv::fwpkg {

namespace {

// Has to end where the list of finding rules begins, since RunBuild prints board::FindingRules()
// straight after it. The default paths are joined in at compile time from the same macros that the
// default functions below use.
const char kUsageHead[] =
    "Usage: fwpkg build -o OUT --rootfs DIR --kernel FILE --dtb-a FILE --dtb-b FILE\n"
    "                   [OPTION]...\n"
    "Write the upgrade package OUT in one step. Its entries: 0 a manifest (what\n"
    "the package holds), 1 padding (zeros, so that the package is large enough\n"
    "for the board to take it, see below; none when the rest is large\n"
    "enough), 2 treecheck, 3 the SQLite library, 4 the kernel image,\n"
    "5 the kestraA device tree, 6 the kestraB device tree, 7 the filesystem\n"
    "database of DIR, as 'fwpkg fsdb' writes it. OUT appears only when complete.\n"
    "\n"
    "  -o, --output OUT        the package to write (required)\n"
    "      --rootfs DIR        the root filesystem (required)\n"
    "      --kernel FILE       the kernel image (required)\n"
    "      --dtb-a FILE        the kestraA device tree (required)\n"
    "      --dtb-b FILE        the kestraB device tree (required)\n"
    "      --treecheck FILE    the treecheck program (default: the root\n"
    "                          filesystem's own, DIR" NORV_BOARD_TREECHECK_PATH ",\n"
    "                          where the board-programs package installs it;\n"
    "                          else, for an fwpkg in its build tree, the\n"
    "                          board's build from scripts/cross-build.sh when\n"
    "                          it exists, else the treecheck built beside it)\n"
    "      --sqlite FILE       the SQLite library (default: the root\n"
    "                          filesystem's own Debian armhf one,\n"
    "                          DIR" NORV_ARMHF_SQLITE_LIBRARY ";\n"
    "                          else this machine's, when it is installed,\n"
    "                          " NORV_ARMHF_SQLITE_LIBRARY ";\n"
    "                          else, for an fwpkg in its build tree, the\n"
    "                          library it was built with)\n"
    "      --any-arch          pack a treecheck and SQLite library for another\n"
    "                          machine, and any kernel image, on purpose (the\n"
    "                          board simulator runs this machine's programs)\n"
    "      --sign PRIVATE      sign the package with this private key (a PEM file\n"
    "                          or a URI, as 'fwpkg sign --key' takes): a 9th\n"
    "                          entry, the signature entry, follows entry 7\n"
    "      --version N         with --sign: the firmware version in the signed\n"
    "                          manifest, as 'fwpkg sign --version' takes it; a\n"
    "                          board with a key that runs a higher version\n"
    "                          refuses the package\n"
    "      --allow-downgrade   with --sign and --version: the package installs\n"
    "                          over a higher version, as a logged downgrade\n"
    "  -h, --help              show this help and exit\n"
    "\n"
    "What the board runs and flashes is checked first: treecheck must be a\n"
    "32-bit ARM hard-float executable, the SQLite library such a shared\n"
    "object, the kernel an ARM zImage and each device tree a flattened device\n"
    "tree. Warnings tell when fwinstall would not find OUT by its name:\n";

const char kUsageTail[] =
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. The entries' headers carry\n"
    "their names on the board (treecheck, libsqlite3.so.0.8.6, kernel_image,\n"
    "kestraA_dtb_image, kestraB_dtb_image, filesystem.db) and the numbers 0.\n";

// The values start above every character code, so getopt_long's result cannot be mistaken for a
// short option letter. They must also differ from the values that the fsdb, header and firmware
// options use, because RunBuild tells options apart by this number alone.
enum Option {
  kRootfs = 600,
  kKernel,
  kDtbA,
  kDtbB,
  kTreecheck,
  kSqlite,
  kAnyArch,
  kSign,
};

std::vector<struct option> LongOptions() {
  std::vector<struct option> options = {
      {"output", required_argument, nullptr, 'o'},
      {"rootfs", required_argument, nullptr, kRootfs},
      {"kernel", required_argument, nullptr, kKernel},
      {"dtb-a", required_argument, nullptr, kDtbA},
      {"dtb-b", required_argument, nullptr, kDtbB},
      {"treecheck", required_argument, nullptr, kTreecheck},
      {"sqlite", required_argument, nullptr, kSqlite},
      {"any-arch", no_argument, nullptr, kAnyArch},
      {"sign", required_argument, nullptr, kSign},
      {"help", no_argument, nullptr, 'h'},
  };
  AddFsdbLongOptions(&options);
  AddHeaderLongOptions(&options);
  AddFirmwareLongOptions(&options);
  // getopt_long reads the table up to an all-zero entry, so this one has to be added after the
  // three groups; options behind it would never be recognized.
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

// Gives the field that an option fills, so that all plain path options share one branch in
// RunBuild; null sends the option on to the next handler. --sign is not among them, because its
// argument may be a URI and goes to the key loader.
std::string* PathOption(int c, UpgradeInputs* inputs) {
  switch (c) {
    case 'o': return &inputs->output;
    case kRootfs: return &inputs->rootfs;
    case kKernel: return &inputs->kernel;
    case kDtbA: return &inputs->dtbA;
    case kDtbB: return &inputs->dtbB;
    case kTreecheck: return &inputs->treecheck;
    case kSqlite: return &inputs->sqlite;
    default: return nullptr;
  }
}

// access follows links, so a link whose target is gone counts as absent. Whether the file is
// readable and of the right kind is left to the input checks.
bool Exists(const char* path) { return access(path, F_OK) == 0; }

// Whether this fwpkg is the one in its build tree, whose neighbours it may
// take; an installed copy takes nothing from a build tree.
bool InBuildTree() {
  char self[PATH_MAX];
  char built[PATH_MAX];
  // Both sides are resolved, so reaching the program through a link does not matter. If either
  // path cannot be resolved, the answer is no and the build tree's files are not used.
  return realpath("/proc/self/exe", self) != nullptr && realpath(NORV_FWPKG_BUILD_PATH, built) != nullptr &&
         std::string(self) == built;
}

// `path` inside the root filesystem, when a regular file is there ("" when
// not): a link there may lead out of the root.
std::string InRootfs(const std::string& rootfs, const char* path) {
  // `path` must begin with a slash, as nothing is put between the two parts.
  const std::string inside = rootfs + path;
  struct stat st;
  return lstat(inside.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? inside : "";
}

// "" when there is none.
std::string DefaultTreecheck(const std::string& rootfs) {
  std::string own = InRootfs(rootfs, NORV_BOARD_TREECHECK_PATH);
  // An installed copy stops here even with nothing found; RunBuild then asks for --treecheck.
  if (!own.empty() || !InBuildTree()) return own;
  // The last choice is returned without a look at whether it exists.
  return Exists(NORV_ARMHF_TREECHECK_PATH) ? NORV_ARMHF_TREECHECK_PATH : NORV_TREECHECK_PATH;
}

// The root filesystem's Debian armhf library, this machine's, or in the
// build tree the real file behind the library name the build linked (such
// as libsqlite3.so -> libsqlite3.so.0.8.6), the name itself when it cannot
// be resolved, so that the input check names it. "" when there is none.
std::string DefaultSqliteLibrary(const std::string& rootfs) {
  std::string own = InRootfs(rootfs, NORV_ARMHF_SQLITE_LIBRARY);
  if (!own.empty()) return own;
  // Unlike the treecheck search, this step comes before the build tree test, so an installed fwpkg
  // may also take the machine's own armhf library.
  if (Exists(NORV_ARMHF_SQLITE_LIBRARY)) return NORV_ARMHF_SQLITE_LIBRARY;
  if (!InBuildTree()) return "";
  char resolved[PATH_MAX];
  if (realpath(NORV_SQLITE_LIBRARY, resolved) == nullptr) return NORV_SQLITE_LIBRARY;
  return resolved;
}

// Reports the first gap only, in the order of the usage line. The treecheck and the SQLite library
// are not asked for here, since RunBuild looks for defaults first.
const char* MissingRequired(const UpgradeInputs& inputs) {
  if (inputs.output.empty()) return "no output given (-o OUT)";
  if (inputs.rootfs.empty()) return "no root filesystem given (--rootfs DIR)";
  if (inputs.kernel.empty()) return "no kernel image given (--kernel FILE)";
  if (inputs.dtbA.empty()) return "no kestraA device tree given (--dtb-a FILE)";
  if (inputs.dtbB.empty()) return "no kestraB device tree given (--dtb-b FILE)";
  return nullptr;
}

}  // namespace

// Works in stages: read the options, check them as a whole, fill in the defaults, load the key,
// build, then report. Wrong usage is told through UsageError or OptionError, while a failure in
// the key or the build goes through Fail, and the two give different exit statuses.
int RunBuild(int argc, char** argv) {
  // getopt_long keeps its position in global variables, so a parse that ran earlier in the process
  // would otherwise affect this one.
  ResetOptionParsing();
  std::vector<struct option> longOptions = LongOptions();
  std::string shortOptions = std::string("o:h") + kFsdbShortOptions;
  UpgradeInputs inputs;
  std::string error, signingKeySource;
  for (int c; (c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) !=
              -1;) {
    // Help is printed as soon as it is reached, so required options may be missing and later
    // arguments are not looked at; a bad option before it is still reported first.
    if (c == 'h') {
      std::printf("%s%s%s%s%s", kUsageHead, board::FindingRules().c_str(),
                  "\nThe filesystem database:\n", kFsdbOptionsHelp, "\nThe package header:\n");
      std::fputs(kHeaderOptionsHelp, stdout);
      std::fputs(kUsageTail, stdout);
      return kExitOk;
    }
    if (c == kSign) {
      signingKeySource = optarg;
      continue;
    }
    // A repeated option overwrites the earlier path, so the last one counts.
    if (std::string* path = PathOption(c, &inputs)) {
      *path = optarg;
      continue;
    }
    if (c == kAnyArch) {
      inputs.content.anyArchitecture = true;
      continue;
    }
    // Each group answers kNotMine for an option it does not know, which passes the option to the
    // next. kInvalid ends the chain with `error` filled in, because the later groups are asked
    // only after kNotMine.
    OptionResult taken = TakeFsdbOption(c, optarg, &inputs.fsdb, &error);
    if (taken == OptionResult::kNotMine) taken = TakeHeaderOption(c, optarg, &inputs.header, &error);
    if (taken == OptionResult::kNotMine) taken = TakeFirmwareOption(c, optarg, &inputs.firmware, &error);
    if (taken == OptionResult::kInvalid) return UsageError("build", error);
    if (taken == OptionResult::kNotMine) return OptionError("build", argc, argv);
  }
  // getopt_long moves operands behind the options, so whatever is left at optind is an operand,
  // and build takes none.
  if (optind < argc) return UsageError("build", std::string("unexpected operand '") + argv[optind] + "'");
  if (const char* missing = MissingRequired(inputs)) return UsageError("build", missing);
  // These checks wait for the end of the loop because options may come in any order and a
  // combination can be judged only when all are known.
  if (!CheckFsdbOptions(inputs.fsdb, &error)) return UsageError("build", error);
  if (!CheckHeaderOptions(inputs.header, &error)) return UsageError("build", error);
  if (!CheckFirmwareOptions(inputs.firmware, &error)) return UsageError("build", error);
  // Signing without a version is allowed; it is a version or a downgrade permission without a
  // signature that has nowhere to go.
  if ((inputs.firmware.versioned || inputs.firmware.allowDowngrade) && signingKeySource.empty()) {
    return UsageError("build", "a firmware version is carried only by a signed package (--sign PRIVATE)");
  }
  // Comes after MissingRequired, because the search looks below inputs.rootfs, which must not be
  // empty by then.
  if (inputs.treecheck.empty()) inputs.treecheck = DefaultTreecheck(inputs.rootfs);
  if (inputs.treecheck.empty()) {
    return UsageError("build", "no treecheck given (--treecheck FILE), and " + inputs.rootfs +
                                   " has none at " NORV_BOARD_TREECHECK_PATH);
  }
  if (inputs.sqlite.empty()) inputs.sqlite = DefaultSqliteLibrary(inputs.rootfs);
  if (inputs.sqlite.empty()) {
    return UsageError("build", "no SQLite library given (--sqlite FILE), and neither " + inputs.rootfs +
                                   " nor this machine has " NORV_ARMHF_SQLITE_LIBRARY);
  }

  // The key is loaded first: a wrong one fails before the long build.
  SigningKey signingKey;
  if (!signingKeySource.empty()) {
    if (!signingKey.Load(signingKeySource, &error)) return Fail(error);
    // inputs only borrows the key, so signingKey has to stay in scope until BuildUpgradePackage
    // has returned.
    inputs.signingKey = &signingKey;
  }

  UpgradeReport report;
  if (!BuildUpgradePackage(inputs, "fwpkg build", &report, &error)) return Fail(error);
  // Told after the package is complete: an unsuitable name is a warning, and the exit status stays
  // kExitOk.
  WarnAboutPackageName("build", inputs.output);
  std::printf("%s: %llu bytes, %zu entries, padding %llu bytes\n", inputs.output.c_str(),
              static_cast<unsigned long long>(report.packageSize), report.entries,
              static_cast<unsigned long long>(report.padding));
  if (!report.signer.empty()) {
    std::printf("signed by %s, %s\n", report.signer.c_str(), FirmwareTermsText(inputs.firmware).c_str());
  }
  std::printf("filesystem.db: %s\n", SummaryText(report.fsdb, inputs.fsdb.xz).c_str());
  return kExitOk;
}

}  // namespace norv::fwpkg
