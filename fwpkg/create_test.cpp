// fwpkg create, checked through the program itself.
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fwpkg_test_support.h"
#include "package_writer.h"
#include "upgrade_file.h"

namespace norv::fwpkg {
namespace {

using testing::Exists;
using testing::Lines;
using testing::MakeSparseFile;
using testing::ReadFile;
using testing::RunFwpkg;
using testing::RunResult;
using testing::ScratchDirectory;
using testing::WriteFile;

std::string RandomBytes(size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(length, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contents_ = {"kernel", "", RandomBytes(200000, 1), std::string(1024, 'x')};
    names_ = {"first", "empty", "big", "exact-buffer"};
    for (size_t i = 0; i < contents_.size(); ++i) {
      inputs_.push_back(scratch_.Path(names_[i]));
      WriteFile(inputs_.back(), contents_[i]);
    }
  }

  std::vector<std::string> CreateArgs(const std::string& output) const {
    std::vector<std::string> args = {"create", "-o", output};
    args.insert(args.end(), inputs_.begin(), inputs_.end());
    return args;
  }

  ScratchDirectory scratch_;
  std::vector<std::string> contents_;
  std::vector<std::string> names_;
  std::vector<std::string> inputs_;
};

TEST_F(CreateTest, RoundTripThroughVerifyAndExtract) {
  const std::string package = scratch_.Path("ud.pkg");
  RunResult created = RunFwpkg(CreateArgs(package));
  ASSERT_EQ(created.exitStatus, 0) << created.err;
  EXPECT_EQ(created.out, "");
  EXPECT_EQ(created.err, "");

  RunResult verified = RunFwpkg({"verify", package});
  EXPECT_EQ(verified.exitStatus, 0) << verified.err;
  EXPECT_EQ(verified.out, package + ": ok, 4 entries, 201030 data bytes\n");

  for (size_t i = 0; i < contents_.size(); ++i) {
    const std::string out = scratch_.Path("out" + std::to_string(i));
    RunResult extracted = RunFwpkg({"extract", package, std::to_string(i), out});
    ASSERT_EQ(extracted.exitStatus, 0) << extracted.err;
    EXPECT_EQ(extracted.out, "");
    EXPECT_EQ(ReadFile(out), contents_[i]) << "entry " << i;
  }
}

// The streaming writer and the in-memory builder agree byte for byte, and
// the product's reader sees the fields given on the command line.
TEST_F(CreateTest, HeaderOptionsAndEntryNames) {
  const std::string package = scratch_.Path("ud.pkg");
  std::vector<std::string> args = {
      "create",         "-o",       package,     "--short-value", "0xBEEF",
      "--value-a",      "4294967295", "--value-b", "17",          "--text-a",
      std::string(32, 'A'), "--text-b", "board", "--text-c", "v1.2",
      "--text-d",       "ddd",      "--text-e",  "12345678"};
  args.insert(args.end(), inputs_.begin(), inputs_.end());
  RunResult created = RunFwpkg(args);
  ASSERT_EQ(created.exitStatus, 0) << created.err;

  PackageHeaderFields header;
  header.shortValue = 0xBEEF;
  header.valueA = 4294967295u;
  header.valueB = 17;
  header.textA = std::string(32, 'A');
  header.textB = "board";
  header.textC = "v1.2";
  header.textD = "ddd";
  header.textE = "12345678";
  PackageBuilder builder;
  builder.SetHeader(header);
  for (size_t i = 0; i < contents_.size(); ++i) {
    builder.AddEntry(contents_[i], {0, 0, names_[i]});
  }
  EXPECT_EQ(ReadFile(package), builder.Bytes());

  norv::upgradeFile::UpgradeFile file(package);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(file.Header().ShortValue(), 0xBEEF);
  EXPECT_EQ(file.Header().ValueA(), 4294967295u);
  EXPECT_EQ(file.Header().TextB(), std::string("board") + std::string(11, '\0'));
  EXPECT_EQ(file.Header().TextE(), "12345678");
  EXPECT_EQ(file.InnerFiles()[2].Information().TextA().substr(0, 4),
            std::string("big\0", 4));
}

TEST_F(CreateTest, LongBaseNamesAreCutToTheirField) {
  const std::string longName = scratch_.Path(std::string(40, 'n'));
  WriteFile(longName, "data");
  const std::string package = scratch_.Path("ud.pkg");
  ASSERT_EQ(RunFwpkg({"create", "-o", package, longName}).exitStatus, 0);
  PackageBuilder builder;
  builder.AddEntry("data", {0, 0, std::string(32, 'n')});
  EXPECT_EQ(ReadFile(package), builder.Bytes());
}

TEST_F(CreateTest, NewPackageGetsTheUsualModeAndReplacesAnOldOne) {
  const std::string package = scratch_.Path("ud.pkg");
  WriteFile(package, "old contents");
  ASSERT_EQ(RunFwpkg(CreateArgs(package)).exitStatus, 0);
  struct stat st;
  ASSERT_EQ(stat(package.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(RunFwpkg({"verify", package}).exitStatus, 0);
}

// Renaming over a link, a pipe or a device (say /dev/stdout) would put a
// regular file in its place.
TEST_F(CreateTest, AnOutputThatIsNoRegularFileIsLeftAlone) {
  const std::string target = scratch_.Path("target");
  WriteFile(target, "kept");
  const std::string link = scratch_.Path("link"), fifo = scratch_.Path("fifo");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& output : {link, fifo}) {
    RunResult created = RunFwpkg(CreateArgs(output));
    EXPECT_EQ(created.exitStatus, 1) << output;
    EXPECT_EQ(created.err, "fwpkg: " + output + ": exists and is not a regular file; not replacing it\n");
  }
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(ReadFile(target), "kept");
}

TEST_F(CreateTest, UsageErrors) {
  const std::string package = scratch_.Path("ud.pkg");
  const std::vector<std::vector<std::string>> cases = {
      {"create"},
      {"create", inputs_[0]},
      {"create", "-o", package},
      {"create", "-o"},
      {"create", "--bogus", "-o", package, inputs_[0]},
      {"create", "-o", package, "--short-value", "65536", inputs_[0]},
      {"create", "-o", package, "--value-a", "4294967296", inputs_[0]},
      {"create", "-o", package, "--value-b", "-1", inputs_[0]},
      {"create", "-o", package, "--value-b", "12abc", inputs_[0]},
      {"create", "-o", package, "--value-b", "", inputs_[0]},
      {"create", "-o", package, "--text-a", std::string(33, 'a'), inputs_[0]},
      {"create", "-o", package, "--text-b", std::string(17, 'b'), inputs_[0]},
      {"create", "-o", package, "--text-c", "123456789", inputs_[0]},
  };
  for (const auto& args : cases) {
    RunResult result = RunFwpkg(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(result.exitStatus, 2) << line;
    EXPECT_EQ(result.out, "") << line;
    ASSERT_EQ(Lines(result.err).size(), 2u) << line << result.err;
    EXPECT_EQ(Lines(result.err)[0].rfind("fwpkg create: ", 0), 0u) << result.err;
    EXPECT_EQ(Lines(result.err)[1], "Try 'fwpkg create --help'.");
  }
  EXPECT_FALSE(Exists(package));
}

// Each bad input gets exactly one line on standard error that names the
// file and the cause, a non-zero status, and no output file or leftover.
TEST_F(CreateTest, BadInputsLeaveNothingBehind) {
  const std::string package = scratch_.Path("ud.pkg");
  const std::string over = scratch_.Path("over-4GiB");
  MakeSparseFile(over, off_t{1} << 32);
  const std::string threeGiB = scratch_.Path("three-GiB");
  MakeSparseFile(threeGiB, off_t{3} << 30);
  // Fits as an entry, but its data would end past the 32-bit offsets.
  const std::string nearlyFull = scratch_.Path("nearly-4GiB");
  MakeSparseFile(nearlyFull, off_t{0xFFFFFFFF} - 200);
  const std::string directory = scratch_.Path("a-directory");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  const std::string missing = scratch_.Path("missing");

  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"create", "-o", package, inputs_[0], missing},
       missing + ": cannot open: No such file or directory"},
      {{"create", "-o", package, directory},
       directory + ": not a regular file"},
      {{"create", "-o", package, inputs_[0], over},
       over + ": 4294967296 bytes is more than an entry can hold (4294967295)"},
      {{"create", "-o", package, threeGiB, threeGiB},
       package + ": total data length 6442450944 does not fit the 32-bit total field"},
      {{"create", "-o", package, nearlyFull},
       package + ": package of 4294967351 bytes does not fit the 32-bit offsets of "
                 "the format"},
      {{"create", "-o", scratch_.Path("no-such-dir/ud.pkg"), inputs_[0]},
       scratch_.Path("no-such-dir/ud.pkg") +
           ": cannot create temporary file: No such file or directory"},
  };
  const std::vector<std::string> before = scratch_.Names();
  for (const auto& c : cases) {
    RunResult result = RunFwpkg(c.args);
    EXPECT_EQ(result.exitStatus, 1) << c.message;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "fwpkg: " + c.message + "\n");
    EXPECT_EQ(scratch_.Names(), before) << c.message;
  }
}

TEST_F(CreateTest, AFailedWriteLeavesTheOldPackageAlone) {
  const std::string package = scratch_.Path("ud.pkg");
  WriteFile(package, "the previous package");
  const std::vector<std::string> before = scratch_.Names();
  testing::RunOptions limited;
  limited.fileSizeLimit = 100000;  // the 200000-byte entry cannot be written
  limited.ignoreFileSizeSignal = true;
  RunResult result = RunFwpkg(CreateArgs(package), limited);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "fwpkg: " + package + ": cannot write: File too large\n");
  EXPECT_EQ(ReadFile(package), "the previous package");
  EXPECT_EQ(scratch_.Names(), before);
}

}  // namespace
}  // namespace norv::fwpkg
