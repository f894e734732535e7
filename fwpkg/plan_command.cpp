// fwpkg plan: what treecheck would do to a root filesystem with a package's
// filesystem database, found by the board's own validation pass run on the
// tree as "/", read-only.
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "fwpkg/board_verdict.h"
#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/confined_run.h"
#include "fwpkg/plan_database.h"
#include "fwpkg/plan_report.h"
#include "fwpkg/progress_line.h"
#include "fwpkg/read_progress.h"
#include "fwpkg/tree_plan.h"
#include "utils/io.h"

namespace norv::fwpkg {

namespace {

const char kUsage[] =
    "Usage: fwpkg plan [--json] [--installed-version N] ROOT PACKAGE|DATABASE\n"
    "Tell what treecheck would do to the root filesystem ROOT (a directory, or\n"
    "an image mounted there) with the filesystem database of PACKAGE, or with\n"
    "DATABASE: the directories it would create, the files it would rewrite with\n"
    "their sizes, the modes and owners it would correct, the links it would\n"
    "replace, the space it needs against the free space of ROOT with its own\n"
    "verdict, and what ROOT holds that the database does not list. The board's\n"
    "own validation pass compares, with ROOT as \"/\" (so its absolute links\n"
    "lead into ROOT), in a private mount namespace where ROOT is read-only:\n"
    "nothing is changed and no flash is touched. A package is verified as the\n"
    "installer does before its database is read. This works in a plain chroot\n"
    "too (a builder's pbuilder or sbuild root, whose \"/\" is no mount point).\n"
    "\n"
    "Run by a user other than root, or by root where it may not make a mount\n"
    "namespace (a container without CAP_SYS_ADMIN), it uses a private user\n"
    "namespace as well; files it cannot read then count as different, as they\n"
    "are marked, and owners are not compared. Where no namespace may be made,\n"
    "it says so and what would work.\n"
    "\n"
    "  --json       the plan as one JSON object (bytes of a path that are not\n"
    "               UTF-8 appear as \\udc80 to \\udcff, 0xdc00 plus the byte)\n"
    "  --installed-version N\n"
    "               also tell what a board with a key that runs firmware\n"
    "               version N (its /etc/fwinstall/installed-version) decides:\n"
    "               whether the package's signature holds under the key it\n"
    "               names, and whether its signed version may replace N\n"
    "  -h, --help   show this help and exit\n"
    "\n"
    "It also tells what treecheck would leave undone and end with status 1\n"
    "for: rows whose path is not absolute, links where the database lists a\n"
    "directory that it never follows, contents that do not decode or fail\n"
    "their SHA-1 (each is decoded and hashed), directories mkdir cannot make,\n"
    "modes no check accepts; and the rows it never applies, being the second\n"
    "row of a path.\n"
    "\n"
    "Exit status: 0 when treecheck would end with status 0 as far as the tree\n"
    "and the database tell (and, with --installed-version, the board would\n"
    "install the package), 1 when it would stop, end with status 1, or the\n"
    "plan cannot be made, 2 on a usage error. On a terminal the progress is\n"
    "shown on standard error.\n";

// Both values lie above any character code, so what getopt_long returns for these long options
// cannot be taken for a short option such as 'h' or for its '?' on errors.
constexpr int kJsonOption = 700;
constexpr int kInstalledVersionOption = 701;

const struct option kOptions[] = {
    {"json", no_argument, nullptr, kJsonOption},
    {"installed-version", required_argument, nullptr, kInstalledVersionOption},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Resolves `path` with realpath, so links and ".." are gone before it becomes the root to compare.
// *absolute is set only on success. A failure of realpath or stat is reported with errno, while a
// path that exists but is something else gets its own message.
bool Directory(const std::string& path, std::string* absolute, std::string* error) {
  char resolved[PATH_MAX];
  struct stat st;
  if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &st) != 0) {
    *error = path + ": cannot open: " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + ": not a directory";
    return false;
  }
  *absolute = resolved;
  return true;
}

// Copies what a child wrote into `fd` to `out`.
void CopyOut(int fd, FILE* out) {
  // WriteAll goes straight to the descriptor, past stdio's buffer, so text already buffered in
  // `out` has to leave first or it would appear after the copy.
  std::fflush(out);
  // A child's inherited descriptor shares its file offset with this one, so after the child's
  // writes the offset stands at the end and a read would return nothing without the rewind.
  lseek(fd, 0, SEEK_SET);
  char buffer[64 * 1024];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    upgrader::io::WriteAll(fileno(out), buffer, static_cast<size_t>(n));
  }
}

// State that the steps given to RunConfined share: RunPlan fills the subject, root, database and
// format, Compare adds the descriptor for the plan, Open sets the connection, and Report uses them
// all. The steps hold a pointer to it, so it must outlive RunConfined.
struct PlanRun {
  PlanSubject subject;
  std::string root;  // absolute, without links
  std::string database;
  bool json = false;
  int reportFd = -1;
  sqlite3* connection = nullptr;

  bool Open(std::string* error) {
    return OpenImmutableDatabase(database, subject.input, &connection, error);
  }

  // Makes the plan over the open connection, writes it to reportFd and returns the exit status.
  // The status joins two answers: treecheck's foreseen status must be 0, and the board, if one was
  // asked about, must install the package. Without --installed-version `board` is empty and does
  // not count against it.
  int Report() {
    // In a user namespace other users' owners show as the overflow id.
    std::string error;
    // Comes before MakeTreePlan because both work through this connection, and the owners must be
    // out of the comparison by the time it runs.
    if (!subject.asRoot && !HideOwners(connection, &error)) return Fail(error);
    TreePlan plan = MakeTreePlan(connection);
    FILE* out = fdopen(reportFd, "w");
    if (out == nullptr) return 1;
    if (json) {
      WritePlanJson(plan, subject, out);
    } else {
      WritePlanText(plan, subject, out);
    }
    // Flushes the plan into the descriptor before the status is returned, since Compare reads the
    // text back from there; it also closes reportFd on this side.
    std::fclose(out);
    const bool installed = !subject.board || subject.board->Installs();
    return plan.TreecheckStatus() == 0 && installed ? kExitOk : kExitFailure;
  }
};

// Runs the comparison confined and returns the command's exit status. The plan and the error text
// are collected in memory files and copied out at the end, so neither mixes with the progress
// line.
int Compare(PlanRun* run) {
  const int errorFd = memfd_create("fwpkg-plan-errors", MFD_CLOEXEC);
  run->reportFd = memfd_create("fwpkg-plan", MFD_CLOEXEC);
  if (errorFd < 0 || run->reportFd < 0) {
    return Fail(std::string("cannot keep the plan: ") + strerror(errno));
  }

  ProgressLine progress("fwpkg plan");
  // Summing the sizes means opening the database once more, which is skipped when no progress will
  // be shown.
  const uint64_t total = progress.Enabled() ? ContentBytes(run->database) : 0;
  progress.ShowBytes(0, total, " compared");
  ConfinedSteps steps;
  // The database is opened before the confinement is entered, because its path may not lead to it
  // afterwards; the immutable connection keeps working there.
  steps.beforeEntering = [run](std::string* error) { return run->Open(error); };
  steps.inside = [run](bool asRoot) {
    // Reads the old asRoot, so it must stay above the next assignment. For a run started by root
    // but confined without root's rights, asRoot is true and the argument false:
    // rootInUserNamespace becomes true, then asRoot becomes false and Report hides the owners.
    run->subject.rootInUserNamespace = run->subject.asRoot && !asRoot;
    run->subject.asRoot = asRoot;
    return run->Report();
  };
  if (progress.Enabled()) {
    steps.whileWaiting = [&progress, total](pid_t child) {
      // Capped because the child may read more than the contents that `total` sums: 120 bytes read
      // of 100 show as 100.
      progress.ShowBytes(std::min(BytesReadBy(child), total), total, " compared");
    };
  }
  std::string error;
  int status = RunConfined(run->root, steps, errorFd, &error);
  // The progress line goes before any collected text is printed, and the collected errors are
  // printed before a failure of the run itself, which is a negative status with its cause in
  // `error`.
  progress.Clear();
  CopyOut(errorFd, stderr);
  CopyOut(run->reportFd, stdout);
  close(errorFd);
  close(run->reportFd);
  if (status < 0) return Fail(error);
  return status;
}

}  // namespace

int RunPlan(int argc, char** argv) {
  ResetOptionParsing();
  bool json = false;
  std::optional<uint64_t> installedVersion;
  for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
    if (c == 'h') {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (c == kJsonOption) {
      json = true;
    } else if (c == kInstalledVersionOption) {
      uint64_t version = 0;
      if (!ParseNumber(optarg, UINT64_MAX, &version)) {
        return UsageError("plan", std::string("invalid installed version '") + optarg + "' (0 to " +
                                      std::to_string(UINT64_MAX) + ")");
      }
      installedVersion = version;
    } else {
      return OptionError("plan", argc, argv);
    }
  }
  // getopt_long has moved the operands behind the options, so exactly two must remain from optind
  // on.
  if (argc - optind != 2) return UsageError("plan", "expected ROOT and PACKAGE or DATABASE");

  PlanRun run;
  run.subject = {argv[optind], argv[optind + 1], geteuid() == 0, std::nullopt};
  run.json = json;
  std::string error;
  // Declared here so that it lasts until Compare returns: run.database may name a file unpacked
  // into it.
  ScratchSpace scratch;
  // ROOT is checked first, so a wrong directory is reported before a package is verified and
  // unpacked.
  if (!Directory(run.subject.root, &run.root, &error) ||
      !LocateDatabase(run.subject.input, &scratch, &run.database, &error)) {
    return Fail(error);
  }
  if (installedVersion) {
    // A database was given as it is: there is no package to judge.
    if (run.database == run.subject.input) {
      return UsageError("plan", "--installed-version needs a PACKAGE, not a database");
    }
    // JudgeForBoard fills the verdict in place, so it has to exist first; from here on Report
    // takes it into the exit status.
    run.subject.board.emplace();
    if (!JudgeForBoard(run.subject.input, *installedVersion, &*run.subject.board, &error)) return Fail(error);
  }
  return Compare(&run);
}

}  // namespace norv::fwpkg
