// fwpkg build: the eight entries in the board's order, a package the board
// does not pass over, the database entry as fwpkg fsdb writes it, and one
// clear line for each bad input.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fsdb_test_support.h"
#include "package_inspector.h"
#include "sample_tree.h"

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

const char* const kEntryNames[] = {"manifest",          "padding",           "treecheck",
                                   "libsqlite3.so.0.8.6", "kernel_image",    "kestraA_dtb_image",
                                   "kestraB_dtb_image", "filesystem.db"};

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeSampleTree(root_, 64 << 10);
    WriteFile(kernel_, "kernel image");
    WriteFile(dtbA_, "device tree A");
    WriteFile(dtbB_, "device tree B");
    WriteFile(treecheck_, "treecheck program");
    WriteFile(sqlite_, "sqlite library");
  }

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
    EXPECT_TRUE(InspectPackage(package_, report, &error)) << error;
    EXPECT_TRUE(report->Whole()) << report->FirstProblem();
    std::string bytes = ReadFile(package_);
    std::vector<std::string> data;
    for (const EntryReport& entry : report->entries) {
      data.push_back(bytes.substr(static_cast<size_t>(entry.dataOffset), entry.length));
    }
    return data;
  }

  ScratchDirectory scratch_;
  std::string root_ = scratch_.Path("rootfs");
  std::string package_ = scratch_.Path("ud-upgrade.pkg");
  std::string kernel_ = scratch_.Path("zImage");
  std::string dtbA_ = scratch_.Path("a.dtb");
  std::string dtbB_ = scratch_.Path("b.dtb");
  std::string treecheck_ = scratch_.Path("treecheck");
  std::string sqlite_ = scratch_.Path("libsqlite3.so.0.8.6");
};

TEST_F(BuildTest, EntriesComeInTheBoardsOrder) {
  RunResult result = RunFwpkg(Args());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(report.entries[i].name, kEntryNames[i]);
  EXPECT_EQ(data[2], "treecheck program");
  EXPECT_EQ(data[3], "sqlite library");
  EXPECT_EQ(data[4], "kernel image");
  EXPECT_EQ(data[5], "device tree A");
  EXPECT_EQ(data[6], "device tree B");
  EXPECT_EQ(data[1], std::string(data[1].size(), '\0'));

  // Just large enough for the board to take it.
  EXPECT_GT(report.fileSize, 26214400u);
  EXPECT_LT(report.fileSize, 26214400u + 200);
  EXPECT_EQ(FirstLine(result.out), package_ + ": " + std::to_string(report.fileSize) +
                                       " bytes, 8 entries, padding " +
                                       std::to_string(data[1].size()) + " bytes");
  EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
}

TEST_F(BuildTest, ManifestTellsWhatThePackageHolds) {
  ASSERT_EQ(RunFwpkg(Args({"-1"})).exitStatus, 0);
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  std::vector<std::string> lines = Lines(data[0]);
  ASSERT_EQ(lines.size(), 11u) << data[0];
  EXPECT_EQ(lines[0], "fwpkg build upgrade package");
  EXPECT_EQ(lines[2], "entry 1 padding: " + std::to_string(data[1].size()) +
                          " bytes of zeros (the board ignores upgrade files of 26214400 bytes or "
                          "less)");
  EXPECT_EQ(lines[5], "entry 4 kernel_image: 12 bytes from " + kernel_);
  EXPECT_EQ(lines[8], "entry 7 filesystem.db: " + std::to_string(data[7].size()) +
                          " bytes built from " + root_);
  EXPECT_EQ(lines[9].substr(0, 45), "filesystem.db: 7 directories, 10 files, 4 lin");
  EXPECT_EQ(lines[10], "path prefix: none");
}

TEST_F(BuildTest, DatabaseEntryIsWhatFsdbWrites) {
  ASSERT_EQ(RunFwpkg(Args({"-2", "--prefix", "/mnt/new", "-j", "2"})).exitStatus, 0);
  const std::string db = scratch_.Path("fsdb.db");
  ASSERT_EQ(RunFwpkg({"fsdb", root_, "-o", db, "-2", "--prefix", "/mnt/new"}).exitStatus, 0);
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  EXPECT_TRUE(data[7] == ReadFile(db));
  EXPECT_EQ(testing::ReadDatabase(db).files.size(), 10u);
}

TEST_F(BuildTest, VerifyAcceptsThePackage) {
  ASSERT_EQ(RunFwpkg(Args()).exitStatus, 0);
  RunResult result = RunFwpkg({"verify", package_});
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
}

TEST_F(BuildTest, NoPaddingWhenTheContentIsLargeEnough) {
  testing::MakeSparseFile(kernel_, 27 << 20);
  ASSERT_EQ(RunFwpkg(Args()).exitStatus, 0);
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  EXPECT_EQ(data[1], "");
  EXPECT_EQ(data[4].size(), 27u << 20);
  EXPECT_GT(report.fileSize, 26214400u);
  EXPECT_NE(data[0].find("entry 1 padding: 0 bytes (the other entries are large enough)"),
            std::string::npos);
}

TEST_F(BuildTest, DefaultsAreTheBuiltTreecheckAndItsSqliteLibrary) {
  std::vector<std::string> args = {"build",  "-o",      package_, "--rootfs", root_, "--kernel",
                                   kernel_,  "--dtb-a", dtbA_,    "--dtb-b",  dtbB_, "-0"};
  RunResult result = RunFwpkg(args);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  PackageReport report;
  std::vector<std::string> data = Entries(&report);
  ASSERT_EQ(data.size(), 8u);
  char library[PATH_MAX];
  ASSERT_NE(realpath(SQLITE_LIBRARY, library), nullptr);
  EXPECT_NE(std::string(library).find("libsqlite3.so.0"), std::string::npos) << library;
  EXPECT_TRUE(data[2] == ReadFile(TREECHECK_PATH));
  EXPECT_TRUE(data[3] == ReadFile(library));
}

TEST_F(BuildTest, HeaderOptionsReachTheOuterHeader) {
  ASSERT_EQ(RunFwpkg(Args({"--text-a", "kestra", "--value-a", "7", "--short-value", "0x10",
                           "--text-e", "e"}))
                .exitStatus,
            0);
  PackageReport report;
  Entries(&report);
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
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "fwpkg: " + c.option + " " + c.path + ": " + c.cause + "\n");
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> args = Args();
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == c.option) args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    }
    RunResult result = RunFwpkg(args);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(FirstLine(result.err), "fwpkg build: " + c.message);
  }
  RunResult result = RunFwpkg(Args({"-8"}));
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_NE(result.err.find("16777216 bytes (16 MiB)"), std::string::npos) << result.err;
  result = RunFwpkg(Args({"--text-c", "longer than eight"}));
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_FALSE(Exists(package_));
}

TEST_F(BuildTest, InterruptedBuildLeavesNothingBehind) {
  testing::WriteFileMode(root_ + "/var/noise", testing::PseudoRandom(8 << 20, 9), 0644);
  testing::FwpkgProcess fwpkg(Args({"-j", "1"}));
  // A scratch directory holds the temporary of the database being written.
  auto databaseBeingWritten = [&] {
    std::vector<std::string> hidden = HiddenNames(scratch_.Root());
    return std::any_of(hidden.begin(), hidden.end(), [&](const std::string& name) {
      return !HiddenNames(scratch_.Path(name)).empty();
    });
  };
  ASSERT_TRUE(fwpkg.RunsUntil(databaseBeingWritten, "the database was being written"));
  ASSERT_TRUE(fwpkg.Signal(SIGTERM));
  RunResult result = fwpkg.Wait();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_FALSE(Exists(package_));
  EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
}

}  // namespace
}  // namespace norv::fwpkg
