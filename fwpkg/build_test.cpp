// fwpkg build: the eight entries in the board's order, a package the board
// does not pass over, the database entry as fwpkg fsdb writes it, and one
// clear line for each bad input.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fwpkg/board_file_fixtures.h"
#include "fwpkg/fsdb_test_support.h"
#include "fwpkg/package_inspector.h"
#include "fwpkg/sample_tree.h"

namespace norv::fwpkg {
namespace {

using testing::Exists;
using testing::FirstLine;
using testing::HiddenNames;
using testing::Lines;
using testing::ReadFile;
using testing::RunFwpkg;
using testing::RunResult;
using testing::ScratchDirectory;
using testing::WriteFile;

// The index is the entry number, so the order here is part of what the tests check.
const char* const kEntryNames[] = {"manifest",          "padding",           "treecheck",
                                   "libsqlite3.so.0.8.6", "kernel_image",    "kestraA_dtb_image",
                                   "kestraB_dtb_image", "filesystem.db"};

// Gives each test its own scratch directory with a sample root filesystem and five small input
// files. A test builds with Args, usually through RunFwpkg, and reads the package back with
// Entries. Tests that want a bad or different input overwrite a file or add an option.
class BuildTest : public ::testing::Test {
 protected:
  // The files have the headers that the content checks look for and only a few bytes after them,
  // so a build passes without real programs or kernels.
  void SetUp() override {
    testing::MakeSampleTree(root_, 64 << 10);
    WriteFile(kernel_, kKernel);
    WriteFile(dtbA_, kDtbA);
    WriteFile(dtbB_, kDtbB);
    WriteFile(treecheck_, kTreecheck);
    WriteFile(sqlite_, kSqlite);
  }

  // `extra` goes last, so an option repeated there overrides the valid one before it. Many tests
  // replace a single input this way.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"build",       "-o",          package_,   "--rootfs",
                                     root_,         "--kernel",    kernel_,    "--dtb-a",
                                     dtbA_,         "--dtb-b",     dtbB_,      "--treecheck",
                                     treecheck_,    "--sqlite",    sqlite_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The entries' data; fails the test unless the package is whole.
  std::vector<std::string> Entries(PackageReport* report) const {
    std::string error;
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value. A
    // broken package therefore goes on to the loop, and callers assert the number of entries
    // before they index the result.
    EXPECT_TRUE(InspectPackage(package_, report, &error)) << error;
    EXPECT_TRUE(report->Whole()) << report->FirstProblem();
    std::string bytes = ReadFile(package_);
    std::vector<std::string> data;
    for (const EntryReport& entry : report->entries) {
      // The data is cut from the file's own bytes at the reported offset and length, so a wrong
      // offset in the report shows up as wrong content.
      data.push_back(bytes.substr(static_cast<size_t>(entry.dataOffset), entry.length));
    }
    return data;
  }

  // The tails differ from file to file. The two device trees share their magic number, so only the
  // text "A" or "B" would reveal that entries 5 and 6 were swapped.
  const std::string kKernel = testing::ZImage("kernel image");
  const std::string kDtbA = testing::DeviceTree("device tree A");
  const std::string kDtbB = testing::DeviceTree("device tree B");
  const std::string kTreecheck = testing::ArmProgram("treecheck program");
  const std::string kSqlite = testing::ArmLibrary("sqlite library");
  // Must stay ahead of the paths below: members are initialized in the order of declaration, and
  // each path is made by calling scratch_.
  ScratchDirectory scratch_;
  std::string root_ = scratch_.Path("rootfs");
  std::string package_ = scratch_.Path("ud-upgrade.pkg");
  std::string kernel_ = scratch_.Path("zImage");
  std::string dtbA_ = scratch_.Path("a.dtb");
  std::string dtbB_ = scratch_.Path("b.dtb");
  std::string treecheck_ = scratch_.Path("treecheck");
  std::string sqlite_ = scratch_.Path("libsqlite3.so.0.8.6");
};

// Checks names and contents entry by entry, then the size, the summary line and that no temporary
// file is left.
TEST_F(BuildTest, EntriesComeInTheBoardsOrder) {
  RunResult result = RunFwpkg(Args());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Progress lines begin with a carriage return, so finding none shows that no progress was
  // written.
  EXPECT_EQ(result.err.find('\r'), std::string::npos);  // no progress without a terminal
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(report.entries[i].name, kEntryNames[i]);
  EXPECT_EQ(data[2], kTreecheck);
  EXPECT_EQ(data[3], kSqlite);
  EXPECT_EQ(data[4], kKernel);
  EXPECT_EQ(data[5], kDtbA);
  EXPECT_EQ(data[6], kDtbB);
  // Compares the padding with as many zero bytes as it has itself; the right amount is checked
  // through the file size below.
  EXPECT_EQ(data[1], std::string(data[1].size(), '\0'));

  // Just large enough for the board to take it.
  EXPECT_GT(report.fileSize, 26214400u);
  // The limit is 25 MiB (25 * 1048576 = 26214400), and a file of exactly that size is passed over.
  // Staying within 200 bytes above it shows that the padding fills the gap and little more.
  EXPECT_LT(report.fileSize, 26214400u + 200);
  EXPECT_EQ(FirstLine(result.out), package_ + ": " + std::to_string(report.fileSize) +
                                       " bytes, 8 entries, padding " +
                                       std::to_string(data[1].size()) + " bytes");
  // The temporary files are hidden ones beside the output, so an empty list shows that they were
  // renamed or removed.
  EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
}

TEST_F(BuildTest, ManifestTellsWhatThePackageHolds) {
  ASSERT_EQ(RunFwpkg(Args({"-1"})).exitStatus, 0);
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  std::vector<std::string> lines = Lines(data[0]);
  // One title line, eight entry lines and two closing lines make 11. Entry n stands at index n +
  // 1, so entry 4 is lines[5] and entry 7 is lines[8].
  ASSERT_EQ(lines.size(), 11u) << data[0];
  EXPECT_EQ(lines[0], "fwpkg build upgrade package");
  EXPECT_EQ(lines[2], "entry 1 padding: " + std::to_string(data[1].size()) +
                          " bytes of zeros (the board ignores upgrade files of 26214400 bytes or "
                          "less)");
  EXPECT_EQ(lines[5], "entry 4 kernel_image: " + std::to_string(kKernel.size()) +
                          " bytes from " + kernel_);
  EXPECT_EQ(lines[8], "entry 7 filesystem.db: " + std::to_string(data[7].size()) +
                          " bytes built from " + root_);
  // The 45 characters end inside the word after the 4, so the counts are pinned and the rest of
  // the line is left open.
  EXPECT_EQ(lines[9].substr(0, 45), "filesystem.db: 7 directories, 10 files, 4 lin");
  EXPECT_EQ(lines[10], "path prefix: none");
}

TEST_F(BuildTest, DatabaseEntryIsWhatFsdbWrites) {
  // -j 2 is given to build but not to the fsdb run below, so equal bytes also show that this
  // option does not change the database.
  ASSERT_EQ(RunFwpkg(Args({"-2", "--prefix", "/mnt/new", "-j", "2"})).exitStatus, 0);
  const std::string db = scratch_.Path("fsdb.db");
  ASSERT_EQ(RunFwpkg({"fsdb", root_, "-o", db, "-2", "--prefix", "/mnt/new"}).exitStatus, 0);
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files on a mismatch.
  EXPECT_TRUE(data[7] == ReadFile(db));
  EXPECT_EQ(testing::ReadDatabase(db).files.size(), 10u);
}

// verify shows how much of the package it has read on a terminal only.
TEST_F(BuildTest, VerifyAcceptsThePackage) {
  ASSERT_EQ(RunFwpkg(Args()).exitStatus, 0);
  RunResult result = RunFwpkg({"verify", package_});
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");

  std::string terminal;
  result = testing::RunFwpkgOnTerminal({"verify", package_}, &terminal);
  EXPECT_EQ(result.exitStatus, 0) << terminal;
  // rfind with position 0 tests for a prefix: the first thing on the terminal is the progress line
  // at zero. A package slightly above 26214400 bytes is shown as 25.0 MiB.
  EXPECT_EQ(terminal.rfind("\rfwpkg verify: 0.0/25.0 MiB read\033[K", 0), 0u) << terminal;
  // A carriage return and the erase-to-end-of-line sequence; as the last output it leaves the
  // terminal line empty for the prompt.
  const std::string clear = "\r\033[K";
  // Without this stop, the subtraction on the next line would wrap around for a shorter output.
  ASSERT_GE(terminal.size(), clear.size());
  EXPECT_EQ(terminal.substr(terminal.size() - clear.size()), clear);
}

TEST_F(BuildTest, NoPaddingWhenTheContentIsLargeEnough) {
  WriteFile(kernel_, kKernel);
  // truncate extends the file with zeros and keeps its start, so the zImage magic number is still
  // there and the content check passes. 27 << 20 is 28311552 bytes, more than the limit without
  // help from the other entries.
  ASSERT_EQ(truncate(kernel_.c_str(), 27 << 20), 0);
  ASSERT_EQ(RunFwpkg(Args()).exitStatus, 0);
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  // The padding entry is still present, only empty; dropping it would shift the numbers of all
  // entries after it.
  EXPECT_EQ(data[1], "");
  EXPECT_EQ(data[4].size(), 27u << 20);
  EXPECT_GT(report.fileSize, 26214400u);
  EXPECT_NE(data[0].find("entry 1 padding: 0 bytes (the other entries are large enough)"),
            std::string::npos);
}

bool IsFile(const char* path) { return access(path, F_OK) == 0; }

// This machine's programs are the board's only on a 32-bit ARM hard-float
// machine (the tests under qemu-arm).
constexpr bool kBuiltForTheBoard =
#if defined(__arm__) && defined(__ARM_PCS_VFP)
    true;
#else
    false;
#endif

// The outcome depends on what has been built and installed where the test runs, so the test first
// finds out which files the defaults will pick and derives the expected result from that.
TEST_F(BuildTest, DefaultsAreTheBoardsBuildsWhenTheyExist) {
  const bool armTreecheck = IsFile(ARMHF_TREECHECK_PATH);
  const bool armSqlite = IsFile(ARMHF_SQLITE_LIBRARY);
  char library[PATH_MAX];
  // Resolved in the same way as DefaultSqliteLibrary does, so that the path in a refusal can be
  // compared as text.
  ASSERT_NE(realpath(SQLITE_LIBRARY, library), nullptr);
  const std::string treecheck = armTreecheck ? ARMHF_TREECHECK_PATH : TREECHECK_PATH;
  const std::string sqlite = armSqlite ? ARMHF_SQLITE_LIBRARY : library;
  // Args is not used here because it names a treecheck and an SQLite library, and this test is
  // about leaving them out.
  std::vector<std::string> args = {"build",  "-o",      package_, "--rootfs", root_, "--kernel",
                                   kernel_,  "--dtb-a", dtbA_,    "--dtb-b",  dtbB_, "-0"};

  RunResult result = RunFwpkg(args);
  // Each of the two files fits if it is the armhf build or if this machine is itself of the
  // board's kind; the build succeeds only when both do.
  if ((armTreecheck || kBuiltForTheBoard) && (armSqlite || kBuiltForTheBoard)) {
    EXPECT_EQ(result.exitStatus, 0) << result.err;
  } else {
    EXPECT_EQ(result.exitStatus, 1);
    // When both files are for the wrong machine, the treecheck is the one named.
    const std::string refused = !armTreecheck ? "--treecheck " + treecheck : "--sqlite " + sqlite;
    EXPECT_EQ(result.err.rfind("fwpkg: " + refused + ": an ELF ", 0), 0u) << result.err;
  }

  // With the machine no longer checked, the build must succeed everywhere, so the bytes of entries
  // 2 and 3 show which files were picked.
  args.push_back("--any-arch");
  result = RunFwpkg(args);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  EXPECT_TRUE(data[2] == ReadFile(treecheck)) << treecheck;
  EXPECT_TRUE(data[3] == ReadFile(sqlite)) << sqlite;
}

// A root filesystem that holds the board-programs package and Debian's
// armhf SQLite library gives entries 2 and 3; a link there is not taken
// (it may lead out of the root).
TEST_F(BuildTest, DefaultsAreTheRootFilesystemsOwn) {
  // These texts differ from those in the fixture's files, so the source of each entry can be told
  // from its content.
  const std::string ownTreecheck = testing::ArmProgram("the root filesystem's treecheck");
  const std::string ownSqlite = testing::ArmLibrary("the root filesystem's SQLite");
  // Parents are listed before the directories inside them.
  for (const char* directory : {"/usr", "/usr/sbin", "/usr/lib", "/usr/lib/arm-linux-gnueabihf"}) {
    testing::MakeDirectory(root_ + directory);
  }
  WriteFile(root_ + "/usr/sbin/treecheck", ownTreecheck);
  WriteFile(root_ + "/usr/lib/arm-linux-gnueabihf/libsqlite3.so.0.8.6", ownSqlite);
  const std::vector<std::string> args = {"build", "-o",      package_, "--rootfs", root_, "--kernel",
                                         kernel_, "--dtb-a", dtbA_,    "--dtb-b",  dtbB_, "-0"};
  RunResult result = RunFwpkg(args);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  EXPECT_EQ(data[2], ownTreecheck);
  EXPECT_EQ(data[3], ownSqlite);

  ASSERT_EQ(unlink((root_ + "/usr/sbin/treecheck").c_str()), 0);
  // The link leads to a valid ARM program, so the content check would not stop a build that
  // followed it. Entry 2 would then equal kTreecheck, which the last line of the test rules out.
  testing::MakeLink(treecheck_, root_ + "/usr/sbin/treecheck");
  std::vector<std::string> anyDefault = args;
  anyDefault.push_back("--any-arch");  // the build tree's treecheck may be this machine's
  result = RunFwpkg(anyDefault);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  PackageReport again;
  data = Entries(&again);
  ASSERT_EQ(data.size(), 8u);
  EXPECT_NE(data[2], kTreecheck);
}

// An installed fwpkg takes nothing from a build tree: without a treecheck
// in the root filesystem it asks for one.
TEST_F(BuildTest, AnInstalledFwpkgAsksForATreecheckTheRootFilesystemLacks) {
  const std::string installed = scratch_.Path("fwpkg");
  // The copy has the same bytes but another path, so its /proc/self/exe no longer matches the
  // build path and it behaves as an installed fwpkg.
  std::filesystem::copy_file(FWPKG_PATH, installed);
  ASSERT_EQ(chmod(installed.c_str(), 0755), 0);
  int err = testing::AnonymousFile();
  // The last argument names the program to run instead of the default one, and the hook sends its
  // standard error to the anonymous file that is read back after Wait.
  testing::FwpkgProcess fwpkg({"build", "-o", package_, "--rootfs", root_, "--kernel", kernel_, "--dtb-a", dtbA_,
                               "--dtb-b", dtbB_},
                              [&] { dup2(err, STDERR_FILENO); }, installed);
  RunResult result = fwpkg.Wait();
  result.err = testing::ReadAll(err);
  close(err);
  // Status 2 marks wrong usage. The SQLite library is not named either, but the treecheck is
  // looked for first, so the message is about that one.
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.err, "fwpkg build: no treecheck given (--treecheck FILE), and " + root_ +
                            " has none at /usr/sbin/treecheck\nTry 'fwpkg build --help'.\n");
  EXPECT_FALSE(testing::Exists(package_));
}

// What the board runs and flashes is checked; each refusal names the file
// and what it is instead.
TEST_F(BuildTest, EntriesTheBoardRunsOrFlashesAreChecked) {
  using testing::ElfFields;
  // Builds an ELF file without an interpreter header. The arguments follow the order of ElfFields:
  // class, byte order, type, machine, flags.
  auto elf = [](bool is64, bool le, uint16_t type, uint16_t machine, uint32_t flags) {
    return testing::ElfFile(ElfFields{is64, le, type, machine, flags, false}, "code");
  };
  // `hard` and `soft` share the EABI version and differ in the float flag; the bare 0x05000000
  // used in one case below has neither flag.
  const uint32_t hard = 0x05000000 | EF_ARM_ABI_FLOAT_HARD;
  const uint32_t soft = 0x05000000 | EF_ARM_ABI_FLOAT_SOFT;
  // The last field adds an interpreter header, which makes an ET_DYN file count as a
  // position-independent executable; without it the same type is described as a shared object.
  const std::string x86Program = testing::ElfFile({true, true, ET_DYN, EM_X86_64, 0, true});
  // Expected only where the file is of the right kind and just the machine, byte order or float
  // ABI is wrong. The relocatable object, the cut file, the script and the executable given as a
  // library do not get this hint, since --any-arch would not let them pass.
  const std::string noArch = " (--any-arch packs one for another machine on purpose)";
  const std::string program = ", not a 32-bit ARM hard-float executable";
  const std::string library = ", not a 32-bit ARM hard-float shared object";
  const std::string kernel = ", not an ARM zImage kernel (magic number 0x016f2818 at offset 0x24)";
  const std::string tree = ", not a flattened device tree (magic number 0xd00dfeed at offset 0x00)";
  struct Case {
    std::string option;
    std::string content;
    std::string problem;
  };
  // Each row changes one input. The 30 bytes of the cut library are fewer than the 52 of a 32-bit
  // ELF header. Strings with zero bytes are built with an explicit length, since the plain
  // constructor would stop at the first zero.
  const Case cases[] = {
      {"--treecheck", x86Program,
       "an ELF 64-bit LSB position-independent executable for x86-64" + program + noArch},
      {"--treecheck", elf(false, true, ET_EXEC, EM_ARM, soft),
       "an ELF 32-bit LSB executable for ARM, soft-float" + program + noArch},
      {"--treecheck", elf(false, true, ET_EXEC, EM_ARM, 0x05000000),
       "an ELF 32-bit LSB executable for ARM, without a float ABI flag" + program + noArch},
      {"--treecheck", elf(false, false, ET_EXEC, EM_ARM, hard),
       "an ELF 32-bit MSB executable for ARM, hard-float" + program + noArch},
      {"--treecheck", elf(false, true, ET_REL, EM_ARM, hard),
       "an ELF 32-bit LSB relocatable object for ARM, hard-float" + program},
      {"--treecheck", testing::ArmLibrary().substr(0, 30),
       "an ELF file cut short inside its header" + program},
      {"--treecheck", "#!/bin/sh\nexec true\n", "a script" + program},
      {"--sqlite", elf(false, true, ET_EXEC, EM_ARM, hard),
       "an ELF 32-bit LSB executable for ARM, hard-float" + library},
      {"--sqlite", elf(true, true, ET_DYN, EM_AARCH64, 0),
       "an ELF 64-bit LSB shared object for AArch64" + library + noArch},
      {"--kernel", kDtbA, "a flattened device tree" + kernel},
      {"--kernel", std::string("\x27\x05\x19\x56", 4) + std::string(60, '\0'),
       "a U-Boot image (uImage)" + kernel},
      {"--kernel", "", "an empty file" + kernel},
      {"--dtb-a", kKernel, "an ARM zImage kernel" + tree},
      {"--dtb-b", std::string("SQLite format 3\0", 16) + "pages", "an SQLite database" + tree},
      {"--dtb-b", "NORV-KERNEL", "a file that begins with the bytes 4e 4f 52 56" + tree},
  };
  const std::string input = scratch_.Path("input");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + ": " + c.problem);
    WriteFile(input, c.content);
    // The fixture's valid file is still named earlier in the command; the repeated option replaces
    // it.
    RunResult result = RunFwpkg(Args({c.option, input}));
    EXPECT_EQ(result.exitStatus, 1);
    // The whole of standard error is compared, so a second message or a progress line would fail
    // the test too.
    EXPECT_EQ(result.err, "fwpkg: " + c.option + " " + input + ": " + c.problem + "\n");
    EXPECT_FALSE(Exists(package_));
    EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
  }
}
// For the board simulator, which runs this machine's programs: any
// machine's ELF program and library and any kernel image pass; the device
// trees and the kinds of file are still checked.
TEST_F(BuildTest, AnyArchPacksAnotherMachinesPrograms) {
  const std::string x86Program = testing::ElfFile({true, true, ET_DYN, EM_X86_64, 0, true});
  // Differs from the program above only in lacking the interpreter header, which is what makes it
  // a library.
  const std::string x86Library = testing::ElfFile({true, true, ET_DYN, EM_X86_64, 0, false});
  WriteFile(treecheck_, x86Program);
  WriteFile(sqlite_, x86Library);
  // Its first four characters, "a ke", are the bytes 61 20 6b 65 that the warning quotes.
  WriteFile(kernel_, "a kernel of another kind");
  RunResult result = RunFwpkg(Args({"--any-arch"}));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Only the kernel is something that no board could use.
  EXPECT_EQ(FirstLine(result.err), "fwpkg build: warning: --kernel " + kernel_ +
                            ": a file that begins with the bytes 61 20 6b 65, not an ARM zImage kernel (magic "
                            "number 0x016f2818 at offset 0x24); --any-arch packs it anyway, and a board would "
                            "flash it to /dev/mtd0 and could not boot it");
  // A program for another machine is what the option is meant for, so it passes without a warning.
  EXPECT_EQ(result.err.find("--treecheck"), std::string::npos) << result.err;
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  EXPECT_EQ(data[2], x86Program);
  EXPECT_EQ(data[4], "a kernel of another kind");

  // The option lifts the check of the machine but not that of the kind of file, so the messages
  // ask for an ELF executable or shared object and no longer mention ARM.
  const struct {
    std::string option;
    std::string content;
    std::string problem;
  } refusals[] = {
      {"--dtb-a", kKernel,
       "an ARM zImage kernel, not a flattened device tree (magic number 0xd00dfeed at offset 0x00)"},
      {"--treecheck", "#!/bin/sh\n", "a script, not an ELF executable"},
      {"--sqlite", x86Program.substr(0, 20), "an ELF file cut short inside its header, not an ELF "
                                             "shared object"},
  };
  const std::string input = scratch_.Path("input");
  for (const auto& c : refusals) {
    WriteFile(input, c.content);
    // The kernel from above is still in place and would earn its warning, so the exact match below
    // also shows that a refused build prints nothing but the refusal.
    result = RunFwpkg(Args({"--any-arch", c.option, input}));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "fwpkg: " + c.option + " " + input + ": " + c.problem + "\n");
  }
}

TEST_F(BuildTest, HeaderOptionsReachTheOuterHeader) {
  // One number is given in decimal and one in hexadecimal, where 0x10 is 16, so both notations are
  // covered.
  ASSERT_EQ(RunFwpkg(Args({"--text-a", "kestra", "--value-a", "7", "--short-value", "0x10",
                           "--text-e", "e"}))
                .exitStatus,
            0);
  PackageReport report;
  // Called for the report it fills in and for its check that the package is whole; the returned
  // data is not needed.
  Entries(&report);
  // The length of 7 takes in the zero byte after the six letters, so a text that ran on would not
  // match.
  EXPECT_EQ(report.header.TextA().substr(0, 7), std::string("kestra\0", 7));
  EXPECT_EQ(report.header.ValueA(), 7u);
  EXPECT_EQ(report.header.ShortValue(), 16u);
  EXPECT_EQ(report.header.TextE().substr(0, 2), std::string("e\0", 2));
}

TEST_F(BuildTest, EachBadInputIsNamed) {
  struct Case {
    std::string option;
    std::string path;
    std::string cause;
  };
  const std::string missing = scratch_.Path("missing");
  // Covers a path that does not exist for each input, and a path of the wrong kind both ways: a
  // directory given as a file and a file given as the root filesystem.
  const Case cases[] = {
      {"--kernel", missing, "cannot open: No such file or directory"},
      {"--dtb-a", missing, "cannot open: No such file or directory"},
      {"--dtb-b", missing, "cannot open: No such file or directory"},
      {"--treecheck", missing, "cannot open: No such file or directory"},
      {"--sqlite", missing, "cannot open: No such file or directory"},
      {"--kernel", root_, "not a regular file"},
      {"--rootfs", missing, "cannot open: No such file or directory"},
      {"--rootfs", kernel_, "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.cause);
    std::vector<std::string> args = Args({c.option, c.path});  // the last one counts
    RunResult result = RunFwpkg(args);
    // An input that cannot be used gives status 1, while a missing or malformed option gives 2.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "fwpkg: " + c.option + " " + c.path + ": " + c.cause + "\n");
    EXPECT_FALSE(Exists(package_));
    EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
  }
}

// The board keeps the firmware version it runs outside what any upgrade
// writes: a tree whose database would list that path, or put something
// other than a directory where its directories are, is refused before the
// database is written.
TEST_F(BuildTest, ATreeHoldingTheInstalledVersionRecordIsRefused) {
  const std::string where = ", where a board with a key records the firmware version it runs";
  // The rows cover the record itself, something other than a directory above it, a path that
  // matches only through --prefix, and neighbours that must still build. In the second row both
  // the directory and the file below it conflict, and the message names the directory.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, const char*>> entries;  // below the tree: path, "dir", "link" or content
    std::vector<std::string> options;
    std::string conflict;  // "" when it builds
  } cases[] = {
      {"the record", {{"etc/fwinstall/installed-version", "5\n"}}, {},
       "would list /etc/fwinstall/installed-version" + where},
      {"a directory there", {{"etc/fwinstall/installed-version", "dir"}, {"etc/fwinstall/installed-version/x", ""}},
       {}, "would list /etc/fwinstall/installed-version" + where},
      {"its directory as a link", {{"etc", "dir"}, {"etc/fwinstall", "link"}}, {},
       "would list /etc/fwinstall as a symbolic link, a directory of /etc/fwinstall/installed-version" + where},
      {"/etc as a file", {{"etc", "not a directory"}}, {},
       "would list /etc as a file, a directory of /etc/fwinstall/installed-version" + where},
      {"the record under a prefix", {{"fwinstall/installed-version", "5\n"}}, {"--prefix", "/etc"},
       "would list /etc/fwinstall/installed-version" + where},
      {"keys and a neighbour", {{"etc/fwinstall/keys/release.pub", "key"}, {"etc/fwinstall/installed-version.old", ""}},
       {}, ""},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own numbered tree, so files from one case cannot affect the next.
    const std::string tree = scratch_.Path("tree-" + std::to_string(++number));
    testing::MakeDirectory(tree);
    for (const auto& [path, what] : c.entries) {
      const std::string full = tree + "/" + path;
      // Creates the missing parents, so a row names a directory only when the directory itself
      // matters.
      std::filesystem::create_directories(std::filesystem::path(full).parent_path());
      if (std::string(what) == "dir") {
        testing::MakeDirectory(full);
      } else if (std::string(what) == "link") {
        // The link's target need not exist: the refusal depends on the path being listed as a
        // link.
        testing::MakeLink("/data/fwinstall", full);
      } else {
        WriteFile(full, what);
      }
    }
    // Replaces the fixture's tree. The treecheck and the SQLite library are still given by Args,
    // so the new tree needs neither.
    std::vector<std::string> extra = {"--rootfs", tree};
    extra.insert(extra.end(), c.options.begin(), c.options.end());
    RunResult result = RunFwpkg(Args(extra));
    if (c.conflict.empty()) {
      EXPECT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_TRUE(Exists(package_));
      // Removes the package, so that a refused case after this one could not find it and fail its
      // check that none exists.
      unlink(package_.c_str());
      continue;
    }
    EXPECT_EQ(result.exitStatus, 1);
    // The message begins with the option and the tree, followed by the words that
    // InstalledVersionConflict returned.
    EXPECT_EQ(result.err, "fwpkg: --rootfs " + tree + ": the filesystem database " + c.conflict + "\n");
    EXPECT_FALSE(Exists(package_));
    EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
  }
}

TEST_F(BuildTest, MissingOptionsAreUsageErrors) {
  struct Case {
    std::string option;
    std::string message;
  };
  const Case cases[] = {
      {"-o", "no output given (-o OUT)"},
      {"--rootfs", "no root filesystem given (--rootfs DIR)"},
      {"--kernel", "no kernel image given (--kernel FILE)"},
      {"--dtb-a", "no kestraA device tree given (--dtb-a FILE)"},
      {"--dtb-b", "no kestraB device tree given (--dtb-b FILE)"},
  };
  // Takes one required option at a time out of a complete command, so the message must be about
  // that option alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> args = Args();
    // Starts behind the command name and stops one short of the end, because the option found is
    // erased together with the value after it.
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == c.option) args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    }
    RunResult result = RunFwpkg(args);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(FirstLine(result.err), "fwpkg build: " + c.message);
  }
  // The message is searched for the limit it states; its other words are not pinned.
  RunResult result = RunFwpkg(Args({"-8"}));
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_NE(result.err.find("16777216 bytes (16 MiB)"), std::string::npos) << result.err;
  // The text has 17 characters, too long for its header field, and is refused as wrong usage
  // before anything is written.
  result = RunFwpkg(Args({"--text-c", "longer than eight"}));
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_FALSE(Exists(package_));
}

// The database's files, then the package's bytes, each on a line that is
// rewritten in place and cleared at the end.
TEST_F(BuildTest, ProgressOnATerminalShowsEachPhase) {
  std::string terminal;
  RunResult result = testing::RunFwpkgOnTerminal(Args({"-0"}), &terminal);
  ASSERT_EQ(result.exitStatus, 0) << terminal;
  // The 10 is the number of files in the sample tree, so this finds a progress line of the
  // database phase.
  const size_t files = terminal.find("/10 files, ");
  // The writing phase starts from 0.0, and its total is already known by then because the database
  // has been built.
  const size_t writing = terminal.find("\rfwpkg build: writing " + package_ + ": 0.0/25.0 MiB\033[K");
  EXPECT_NE(files, std::string::npos) << terminal;
  EXPECT_NE(writing, std::string::npos) << terminal;
  // The database has to be finished before the package that holds it can be written, so its
  // progress comes first.
  EXPECT_LT(files, writing);
  const std::string clear = "\r\033[K";
  ASSERT_GE(terminal.size(), clear.size());
  EXPECT_EQ(terminal.substr(terminal.size() - clear.size()), clear);
}

TEST_F(BuildTest, InterruptedBuildLeavesNothingBehind) {
  // 8 MiB of pseudo-random bytes hardly compress, which together with -j 1 makes the database take
  // long enough to be caught half written.
  testing::WriteFileMode(root_ + "/var/noise", testing::PseudoRandom(8 << 20, 9), 0644);
  testing::FwpkgProcess fwpkg(Args({"-j", "1"}));
  // A scratch directory holds the temporary of the database being written.
  auto databaseBeingWritten = [&] {
    // Looks two levels deep: a hidden name in the scratch root, and inside it another hidden name,
    // the unfinished database. The outer name alone would only show that the build had begun.
    std::vector<std::string> hidden = HiddenNames(scratch_.Root());
    return std::any_of(hidden.begin(), hidden.end(), [&](const std::string& name) {
      return !HiddenNames(scratch_.Path(name)).empty();
    });
  };
  ASSERT_TRUE(fwpkg.RunsUntil(databaseBeingWritten, "the database was being written"));
  ASSERT_TRUE(fwpkg.Signal(SIGTERM));
  RunResult result = fwpkg.Wait();
  // The process must die of the signal itself and not exit with a status, so that a calling shell
  // can see that it was interrupted.
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_FALSE(Exists(package_));
  // Both levels must be gone: the temporary database and the hidden directory that held it.
  EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
}

}  // namespace
}  // namespace norv::fwpkg
