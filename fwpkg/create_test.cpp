// fwpkg create, checked through the program itself.
#include <sys/stat.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fwpkg/board_file_fixtures.h"
#include "fwpkg/fwpkg_test_support.h"
#include "fwpkg/package_builder.h"
#include "upgradeFile/upgrade_file.h"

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

// The fixed seed makes the bytes the same on every run; each one is the low 8 bits of a generator
// value.
std::string RandomBytes(size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(length, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// Gives each test four input files of 6, 0, 200000 and 1024 bytes, 201030 in all. Expected sizes
// and entry counts in the tests below are worked out from these, so a change here changes them
// too.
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

  // The inputs follow in fixture order, so entry i of the package holds contents_[i] under the
  // name names_[i].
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
  // The name ud.pkg draws no warning, so only the entry count and the size do, in that order. The
  // 201670 bytes are the 201030 of data and 640 more, which fits 128 for the package and 128 for
  // each of the four entries.
  EXPECT_EQ(created.err,
            "fwpkg create: warning: " + package +
                ": 4 entries: fwinstall unpacks entries 2 to 7 and runs treecheck only when all "
                "of them are there\n"
                "fwpkg create: warning: " + package +
                ": 201670 bytes: fwinstall passes over upgrade files of 26214400 bytes or less\n");

  RunResult verified = RunFwpkg({"verify", package});
  EXPECT_EQ(verified.exitStatus, 0) << verified.err;
  EXPECT_EQ(verified.out, package + ": ok, 4 entries, 201030 data bytes\n");

  // Each entry is extracted by its index, the empty one included, and must come back unchanged.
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
  // Several values sit at their upper limit: the largest 32-bit number for --value-a and 32
  // characters for --text-a. UsageErrors tries one step beyond both.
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
    // The command line gives no entry fields, so the two numbers are 0 and the text is the base
    // name of the input.
    builder.AddEntry(contents_[i], {0, 0, names_[i]});
  }
  EXPECT_EQ(ReadFile(package), builder.Bytes());

  norv::upgradeFile::UpgradeFile file(package);
  ::testing::internal::CaptureStdout();
  // What ParseFile prints is captured and dropped, to keep it out of the test's own output.
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(file.Header().ShortValue(), 0xBEEF);
  EXPECT_EQ(file.Header().ValueA(), 4294967295u);
  // The reader returns the field at its full width: 5 characters and 11 zero bytes make 16.
  EXPECT_EQ(file.Header().TextB(), std::string("board") + std::string(11, '\0'));
  EXPECT_EQ(file.Header().TextE(), "12345678");
  // The explicit length 4 keeps the zero byte in the expected string; without it the string would
  // end after "big". Comparing it shows that the name ends there.
  EXPECT_EQ(file.InnerFiles()[2].Information().TextA().substr(0, 4),
            std::string("big\0", 4));
}

// In a package with every entry fwinstall unpacks, entries 2 to 6 must be
// what the board runs and flashes there.
TEST_F(CreateTest, EntriesTheBoardRunsOrFlashesAreChecked) {
  const std::vector<std::string> contents = {
      "manifest",          "",
      testing::ArmProgram(), testing::ArmLibrary(),
      testing::ZImage("kernel"), testing::DeviceTree("a"),
      testing::DeviceTree("b"),  "SQLite format 3"};
  // Three arguments come before the inputs, so entry i is args[3 + i]: args[5] is entry 2, args[7]
  // entry 4 and args[8] entry 5, as the messages in the cases use them.
  std::vector<std::string> args = {"create", "-o", scratch_.Path("ud.pkg")};
  for (size_t i = 0; i < contents.size(); ++i) {
    args.push_back(scratch_.Path("entry" + std::to_string(i)));
    WriteFile(args.back(), contents[i]);
  }
  RunResult created = RunFwpkg(args);
  EXPECT_EQ(created.exitStatus, 0) << created.err;

  const std::string x86 = testing::ElfFile({true, true, ET_DYN, EM_X86_64, 0, true});
  // Each case puts other content into one entry of a package that was accepted above. The third
  // case shows that --any-arch does not loosen the check on a device tree entry.
  const struct {
    size_t entry;
    std::string content;
    std::vector<std::string> options;
    std::string problem;
  } cases[] = {
      {2, x86, {},
       "(treecheck) " + args[5] +
           ": an ELF 64-bit LSB position-independent executable for x86-64, not a 32-bit ARM "
           "hard-float executable (--any-arch packs one for another machine on purpose)"},
      {4, testing::DeviceTree("swapped"), {"--any-arch"},
       ""},
      {5, testing::ZImage("swapped"), {"--any-arch"},
       "(kestraA_dtb_image) " + args[8] +
           ": an ARM zImage kernel, not a flattened device tree (magic number 0xd00dfeed at "
           "offset 0x00)"},
      {5, "stand-in", {"--unchecked"}, ""},
      {4, testing::DeviceTree("swapped"), {},
       "(kernel_image) " + args[7] +
           ": a flattened device tree, not an ARM zImage kernel (magic number 0x016f2818 at "
           "offset 0x24)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    const std::string& input = args[3 + c.entry];
    WriteFile(input, c.content);
    std::vector<std::string> run = args;
    // The options go right after "create" and into a copy, so the positions in args stay valid for
    // the following cases.
    run.insert(run.begin() + 1, c.options.begin(), c.options.end());
    RunResult result = RunFwpkg(run);
    if (c.problem.empty()) {
      EXPECT_EQ(result.exitStatus, 0) << result.err;
    } else {
      EXPECT_EQ(result.exitStatus, 1);
      // The check fails before anything is written, so standard error holds this one line and none
      // of the warnings that follow a finished package.
      EXPECT_EQ(result.err, "fwpkg: entry " + std::to_string(c.entry) + " " + c.problem + "\n");
    }
    // Puts the good content back, so that each case differs from the accepted package in one entry
    // only.
    WriteFile(input, contents[c.entry]);
  }
}

// The name is checked against the names fwinstall finds: a warning states
// each rule it breaks.
TEST_F(CreateTest, NamesTheBoardDoesNotFindAreWarnedAbout) {
  // The time stamp counts units of 1000 seconds: at time 1700000000 the name starts with
  // "ud1700000". Should the unit change between this line and the program's run, the stamp is
  // still T-1, which the rule accepts.
  const std::string kept = "ud" + std::to_string(static_cast<uint32_t>(time(nullptr)) / 1000u);
  // The limits follow from the 31 characters: "/tmp/ramdisk//" takes 14 and leaves 17 for the
  // name, "/tmp//" takes 6 and leaves 25.
  const std::string cut =
      " to 31 characters, so it finds names of up to 17 characters in /tmp/ramdisk/ and up to 25 "
      "in /tmp/";
  // The lengths lie on both sides of the limits: 17 characters still fit /tmp/ramdisk/, 18 fit
  // only /tmp/, and 27 fit neither. A name found only in /tmp/ must also carry the time stamp to
  // be kept, which is why the 18-character name draws two warnings and the 19-character one with
  // the stamp draws one.
  const struct {
    std::string name;
    std::vector<std::string> warnings;
  } cases[] = {
      {"ud", {}},
      {"ud-norv-2.1.0", {}},
      {"ud345678901234567", {}},
      {"UD-norv", {"UD-norv: fwinstall never finds this package: it takes only names that begin "
                   "with \"ud\""}},
      {"norv.pkg", {"norv.pkg: fwinstall never finds this package: it takes only names that "
                    "begin with \"ud\""}},
      {"ud-realboard-2.1.0",
       {"ud-realboard-2.1.0 (18 characters) is not found in /tmp/ramdisk/: fwinstall cuts the "
        "candidate path \"/tmp/ramdisk//ud-realboard-2.1.0\"" + cut,
        "in /tmp/, fwinstall deletes ud-realboard-2.1.0 as a stale package before its search: it "
        "keeps only names that begin with \"ud\" followed by the time stamp T, T-1 or T+1"}},
      {kept + "-realboard",
       {kept + "-realboard (19 characters) is not found in /tmp/ramdisk/: fwinstall cuts the "
        "candidate path \"/tmp/ramdisk//" + kept + "-realboard\"" + cut}},
      {"ud3456789012345678901234567",
       {"ud3456789012345678901234567 (27 characters) is found neither in /tmp/ramdisk/ nor in "
        "/tmp/: fwinstall cuts the candidate paths \"/tmp/ramdisk//ud3456789012345678901234567\" "
        "and \"/tmp//ud3456789012345678901234567\"" + cut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = scratch_.Path(c.name);
    RunResult result = RunFwpkg(CreateArgs(package));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> lines = Lines(result.err);
    // The name warnings come first, so the loop below can match them by index and leave the last
    // two lines alone.
    ASSERT_EQ(lines.size(), c.warnings.size() + 2) << result.err;  // and entries and size
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      // rfind with position 0 tests for a prefix, so a case needs to give only the start of a
      // warning.
      EXPECT_EQ(lines[i].rfind("fwpkg create: warning: " + c.warnings[i], 0), 0u) << lines[i];
    }
  }
}

TEST_F(CreateTest, LongBaseNamesAreCutToTheirField) {
  const std::string longName = scratch_.Path(std::string(40, 'n'));
  WriteFile(longName, "data");
  const std::string package = scratch_.Path("ud.pkg");
  ASSERT_EQ(RunFwpkg({"create", "-o", package, longName}).exitStatus, 0);
  PackageBuilder builder;
  // Of the 40 characters only the first 32 reach the entry, and the file is packed without an
  // error.
  builder.AddEntry("data", {0, 0, std::string(32, 'n')});
  EXPECT_EQ(ReadFile(package), builder.Bytes());
}

TEST_F(CreateTest, NewPackageGetsTheUsualModeAndReplacesAnOldOne) {
  const std::string package = scratch_.Path("ud.pkg");
  WriteFile(package, "old contents");
  ASSERT_EQ(RunFwpkg(CreateArgs(package)).exitStatus, 0);
  struct stat st;
  ASSERT_EQ(stat(package.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(RunFwpkg({"verify", package}).exitStatus, 0);
}

// Renaming over a link, a pipe or a device (say /dev/stdout) would put a
// regular file in its place.
TEST_F(CreateTest, AnOutputThatIsNoRegularFileIsLeftAlone) {
  // The link leads to a regular file on purpose: the refusal must be about the link itself, and
  // the file behind it must keep its contents.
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
  // lstat looks at the link rather than its target; stat would report a regular file here even if
  // the link were intact.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(ReadFile(target), "kept");
}

TEST_F(CreateTest, UsageErrors) {
  const std::string package = scratch_.Path("ud.pkg");
  // The numbers and texts go just past what their fields hold: 65536 for 16 bits, 4294967296 for
  // 32 bits, and 33, 17 and 9 characters for the three texts. Others are negative or have trailing
  // letters, and the first four cases lack an argument the command needs.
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
    // Joins the arguments only to name the failing case in the messages.
    std::string line;
    for (const auto& a : args) line += a + " ";
    // Status 2 marks a usage error; failures found while reading or writing files give 1, as
    // BadInputsLeaveNothingBehind expects.
    EXPECT_EQ(result.exitStatus, 2) << line;
    EXPECT_EQ(result.out, "") << line;
    // The first line is the reason and the second the hint to --help. This is an ASSERT because
    // the checks after it index both lines.
    ASSERT_EQ(Lines(result.err).size(), 2u) << line << result.err;
    EXPECT_EQ(Lines(result.err)[0].rfind("fwpkg create: ", 0), 0u) << result.err;
    EXPECT_EQ(Lines(result.err)[1], "Try 'fwpkg create --help'.");
  }
  // The cases with an output path all name the same one, so this single check covers them
  // together.
  EXPECT_FALSE(Exists(package));
}

// Each bad input gets exactly one line on standard error that names the
// file and the cause, a non-zero status, and no output file or leftover.
TEST_F(CreateTest, BadInputsLeaveNothingBehind) {
  const std::string package = scratch_.Path("ud.pkg");
  const std::string over = scratch_.Path("over-4GiB");
  // The shift is done in off_t because 32 places would be too many for an int. The result,
  // 4294967296, is one byte more than an entry can hold.
  MakeSparseFile(over, off_t{1} << 32);
  // One such file fits an entry; two of them add up to 6442450944 bytes, which is too much for the
  // total field.
  const std::string threeGiB = scratch_.Path("three-GiB");
  MakeSparseFile(threeGiB, off_t{3} << 30);
  // Fits as an entry, but its data would end past the 32-bit offsets.
  const std::string nearlyFull = scratch_.Path("nearly-4GiB");
  // This is 4294967095 bytes. With the 256 bytes that a package of one entry adds, the end would
  // lie at 4294967351, beyond the largest 32-bit offset 4294967295.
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
  // Taken after all inputs exist, so any temporary file left by a failed run shows up as a
  // difference.
  const std::vector<std::string> before = scratch_.Names();
  for (const auto& c : cases) {
    RunResult result = RunFwpkg(c.args);
    EXPECT_EQ(result.exitStatus, 1) << c.message;
    EXPECT_EQ(result.out, "");
    // The whole of standard error is compared, so a warning printed after the failure would also
    // fail the test.
    EXPECT_EQ(result.err, "fwpkg: " + c.message + "\n");
    EXPECT_EQ(scratch_.Names(), before) << c.message;
  }
}

TEST_F(CreateTest, AFailedWriteLeavesTheOldPackageAlone) {
  const std::string package = scratch_.Path("ud.pkg");
  WriteFile(package, "the previous package");
  const std::vector<std::string> before = scratch_.Names();
  testing::RunOptions limited;
  // The old package has to exist before the run, so that a writer working on it directly would be
  // caught.
  limited.fileSizeLimit = 100000;  // the 200000-byte entry cannot be written
  // By default SIGXFSZ ends the process when it writes past the limit. With the signal ignored,
  // the write fails with "File too large" and the program can report it and clean up.
  limited.ignoreFileSizeSignal = true;
  RunResult result = RunFwpkg(CreateArgs(package), limited);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "fwpkg: " + package + ": cannot write: File too large\n");
  // The new package is written beside the old one and renamed only when complete, so a failure
  // halfway leaves the old bytes and no extra name.
  EXPECT_EQ(ReadFile(package), "the previous package");
  EXPECT_EQ(scratch_.Names(), before);
}

}  // namespace
}  // namespace norv::fwpkg
