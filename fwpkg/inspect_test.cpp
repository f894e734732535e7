// fwpkg info, verify and extract on whole and damaged packages, and the
// help conventions.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fwpkg/fwpkg_test_support.h"
#include "fwpkg/package_builder.h"

namespace norv::fwpkg {
namespace {

using testing::Exists;
using testing::FirstLine;
using testing::LastLine;
using testing::Lines;
using testing::ReadFile;
using testing::RunFwpkg;
using testing::RunResult;
using testing::ScratchDirectory;
using testing::WriteFile;

// Three entries of 5, 0 and 3000 data bytes: a short one, an empty one and one larger than a
// header. With four headers of 128 bytes the package has 512 + 3005 = 3517 bytes, and the offsets
// in the tests below follow from that.
PackageBuilder Sample() {
  PackageHeaderFields header;
  header.shortValue = 3;
  header.textA = "kestra";
  // A quote, a backslash and a control byte, each of which info has to escape. The length of 6
  // counts the bytes after C++ has read the escapes.
  header.textB = std::string("a\"b\\c\x01", 6);
  header.valueA = 7;
  // The explicit length keeps the NUL and the y behind it; built from the literal alone, the
  // string would end at "x".
  header.textE = std::string("x\0y", 3);
  PackageBuilder builder;
  builder.SetHeader(header);
  builder.AddEntry("hello", {0, 0, "one"});
  builder.AddEntry("", {0, 0, "two"});
  builder.AddEntry(std::string(3000, 'z'), {0, 0, "three"});
  return builder;
}

// The offsets follow from the sizes. Entry 0 has its header at 128 and its data at 256, and 5
// bytes later, at 261, comes the header of entry 1. That entry has no data, so its data offset of
// 389 is also the header offset of entry 2, whose data runs from 517 to the end at 3517.
const char kSampleEntries[] =
    "Entries: 3\n"
    "  index  header offset  data offset      length  digest           name\n"
    "      0            128          256           5  ok               \"one\"\n"
    "      1            261          389           0  ok               \"two\"\n"
    "      2            389          517        3000  ok               \"three\"\n";

class InspectTest : public ::testing::Test {
 protected:
  // Each call overwrites the same file, so the path in the expected messages stays the same from
  // case to case.
  std::string Write(const std::string& bytes) {
    WriteFile(package_, bytes);
    return package_;
  }
  ScratchDirectory scratch_;
  std::string package_ = scratch_.Path("ud.pkg");
};

TEST_F(InspectTest, InfoShowsHeaderAndEveryEntry) {
  Write(Sample().Bytes());
  RunResult result = RunFwpkg({"info", package_});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The whole output is compared, spacing and order included, so a change to any line of fwpkg
  // info has to be made here as well.
  EXPECT_EQ(result.out, "Package: " + package_ +
                            "\n"
                            "File size: 3517 bytes\n"
                            "Outer header: ok\n"
                            "  short value: 3\n"
                            "  text A: \"kestra\"\n"
                            "  text B: \"a\\\"b\\\\c\\x01\"\n"
                            "  text C: \"\"\n"
                            "  value A: 7\n"
                            "  text D: \"\"\n"
                            "  text E: \"x\\0y\"\n"
                            "  value B: 0\n"
                            "  total data length: 3005\n" +
                            kSampleEntries + "Signature: none\nVerdict: ok\n");
}

// Every entry gets a verdict of its own, even behind a damaged one.
TEST_F(InspectTest, InfoJudgesEachPartOfADamagedPackage) {
  PackageBuilder builder = Sample();
  const std::string good = builder.Bytes();
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> expectedLines;
    std::string problem;
  };
  std::string dataFlip = good;
  // Changes one bit in the third data byte of entry 0. The lengths stay intact, so the entries
  // behind it can still be found and judged.
  dataFlip[builder.EntryDataOffset(0) + 2] ^= 1;
  std::string headerFlip = good;
  // Byte 20 lies outside the identity and the short value: the digest fails, but info still prints
  // the fields.
  headerFlip[20] ^= 1;
  std::string identityFlip = good;
  identityFlip[0] ^= 1;
  std::string entryIdentity = good;
  // Breaks the identity of the last entry. Its length is then not used, which is why the expected
  // line has "-" in that column and no name.
  entryIdentity[builder.EntryHeaderOffset(2)] ^= 1;
  PackageHeaderFields overshoot;
  // Two entries of 5 bytes bring the running sum to 5 and then 10, so it passes 4 without ever
  // being equal to it.
  overshoot.totalDataLength = 4;
  PackageBuilder jumping;
  jumping.SetHeader(overshoot).AddEntry("hello").AddEntry("world");

  // The cut cases follow from the offsets of the sample. Taking 1000 bytes off the end leaves
  // 2517, of which 2517 - 517 = 2000 belong to entry 2. A cut 50 bytes behind offset 389 leaves 50
  // of the 128 header bytes. A cut exactly at 389 leaves two sound entries, and what gives it away
  // is the sum of 5 where the header says 3005.
  const Case cases[] = {
      {"data byte", dataFlip,
       {"      0            128          256           5  digest mismatch  \"one\"",
        "      2            389          517        3000  ok               \"three\""},
       "entry 0: digest mismatch"},
      {"outer header byte", headerFlip,
       {"Outer header: damaged (Header MD5 check failed)", "  short value: 3",
        "      2            389          517        3000  ok               \"three\""},
       "outer header: Header MD5 check failed"},
      {"outer identity", identityFlip,
       {"Outer header: damaged (Header identity failed)", "Entries: 3",
        "      2            389          517        3000  ok               \"three\""},
       "outer header: Header identity failed"},
      {"entry identity", entryIdentity,
       {"      1            261          389           0  ok               \"two\"",
        "      2            389          517           -  not an entry header"},
       "entry 2: not an entry header"},
      {"cut in data", good.substr(0, good.size() - 1000),
       {"      2            389          517        3000  data cut short (2000 of 3000 "
        "bytes)  \"three\""},
       "entry 2: data cut short (2000 of 3000 bytes)"},
      {"cut in header", good.substr(0, builder.EntryHeaderOffset(2) + 50),
       {"      2            389          517           -  header cut short (50 of 128 "
        "bytes)"},
       "entry 2: header cut short (50 of 128 bytes)"},
      {"ends at an entry boundary", good.substr(0, builder.EntryHeaderOffset(2)),
       {"Entries: 2"},
       "the entries' data lengths (5 so far) never meet the total data length 3005"},
      {"total jumped past", jumping.Bytes(),
       {"Entries: 2"},
       "the entries' data lengths (10 so far) never meet the total data length 4"},
  };
  for (const auto& c : cases) {
    Write(c.bytes);
    RunResult result = RunFwpkg({"info", package_});
    EXPECT_EQ(result.exitStatus, 1) << c.name;
    EXPECT_EQ(result.err, "fwpkg: " + package_ + ": damaged: " + c.problem + "\n")
        << c.name;
    std::vector<std::string> lines = Lines(result.out);
    for (const auto& expected : c.expectedLines) {
      // Looks for complete lines, so the column widths count too, while lines not listed for a
      // case may hold anything.
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
          << c.name << ": no line '" << expected << "' in\n" << result.out;
    }
    EXPECT_EQ(LastLine(result.out), "Verdict: damaged") << c.name;
  }
}

TEST_F(InspectTest, InfoCountsTrailingBytesAndRefusesUnreadableFiles) {
  // The reader stops once the data lengths add up to 3005, at offset 3517, so the four bytes
  // behind that are counted but do no harm to the verdict.
  Write(Sample().Bytes() + "tail");
  RunResult result = RunFwpkg({"info", package_});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.out.find("\nTrailing bytes: 4 (not part of the package)\nVerdict: ok\n"),
            std::string::npos)
      << result.out;

  // Shorter than one header, so the file can be opened and inspected but has no complete outer
  // header.
  Write(std::string(100, 'x'));
  result = RunFwpkg({"info", package_});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "fwpkg: " + package_ +
                            ": damaged: cut short inside the outer header (100 of 128 "
                            "bytes)\n");

  const std::string missing = scratch_.Path("missing");
  result = RunFwpkg({"info", missing});
  EXPECT_EQ(result.exitStatus, 1);
  // A file that cannot be opened gets no report at all, unlike a damaged one, which is still
  // described on standard output.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "fwpkg: " + missing + ": cannot open: No such file or directory\n");
}

// The verdict is the installer's reader's; the reason names the part and
// what is wrong with it, in the words of fwpkg info, and the line the
// installer logs.
TEST_F(InspectTest, VerifyNamesThePreciseCause) {
  PackageBuilder builder = Sample();
  const std::string good = builder.Bytes();
  auto flipped = [&good](size_t offset) {
    std::string bytes = good;
    // One flipped bit in a copy; `good` itself stays whole for the next case.
    bytes[offset] ^= 0x40;
    return bytes;
  };
  PackageHeaderFields overshoot;
  overshoot.totalDataLength = 4;
  PackageBuilder jumping;
  jumping.SetHeader(overshoot).AddEntry("hello").AddEntry("world");
  // Each case pairs the cause fwpkg names with the coarser line of the installer, which is the
  // same for several causes. The offsets are those of the sample: the flip at 2999 hits the last
  // data byte of entry 2, so the digest must reach that far. A file of 1000 bytes holds 1000 - 517
  // = 483 data bytes of entry 2, and one of 300 bytes holds 300 - 261 = 39 header bytes of entry
  // 1.
  const struct {
    const char* name;
    std::string bytes;
    std::string cause;
    const char* logged;
  } cases[] = {
      {"entry data", flipped(builder.EntryDataOffset(2) + 2999), "entry 2: digest mismatch",
       "Header MD5 check failed"},
      {"entry header field", flipped(builder.EntryHeaderOffset(1) + 5),
       "entry 1: digest mismatch", "Header MD5 check failed"},
      {"entry identity", flipped(builder.EntryHeaderOffset(1)), "entry 1: not an entry header",
       "Unable to parse inner header"},
      {"outer header field", flipped(20), "outer header: Header MD5 check failed",
       "Unable to parse header"},
      {"outer identity", flipped(0), "outer header: Header identity failed",
       "Unable to parse header"},
      {"cut in entry data", good.substr(0, 1000), "entry 2: data cut short (483 of 3000 bytes)",
       "Unable to read bytes"},
      {"cut in entry header", good.substr(0, 300), "entry 1: header cut short (39 of 128 bytes)",
       "Unable to read inner file header"},
      {"cut at an entry boundary", good.substr(0, builder.EntryHeaderOffset(2)),
       "the entries' data lengths (5 so far) never meet the total data length 3005",
       "Unable to read inner file header"},
      {"lengths jump past the total", jumping.Bytes(),
       "the entries' data lengths (10 so far) never meet the total data length 4",
       "Unable to read inner file header"},
      {"cut in outer header", good.substr(0, 100),
       "cut short inside the outer header (100 of 128 bytes)", "Unable to read header bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.bytes);
    RunResult result = RunFwpkg({"verify", package_});
    EXPECT_EQ(result.exitStatus, 1);
    // The result line belongs to success alone; a refusal writes to standard error and nothing
    // else.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "fwpkg: " + package_ + ": does not verify: " + c.cause +
                              " (fwinstall logs \"Unable to parse file: " + c.logged + "\")\n");
  }

  const std::string missing = scratch_.Path("missing");
  RunResult result = RunFwpkg({"verify", missing});
  EXPECT_EQ(result.exitStatus, 1);
  // A file that cannot be opened is reported as such, without "does not verify" and without an
  // installer line.
  EXPECT_EQ(result.err, "fwpkg: " + missing + ": cannot open: No such file or directory\n");
}

TEST_F(InspectTest, VerifyCountsWhatVerified) {
  // One entry with one byte, for the singular forms "1 entry" and "1 data byte".
  PackageBuilder one;
  one.AddEntry("x");
  // The second case has bytes behind the package; they change neither the verdict nor the count of
  // 3005.
  const struct {
    std::string bytes;
    std::string summary;
  } cases[] = {
      {Sample().Bytes(), "3 entries, 3005 data bytes"},
      {Sample().Bytes() + "ignored tail", "3 entries, 3005 data bytes"},
      {one.Bytes(), "1 entry, 1 data byte"},
  };
  for (const auto& c : cases) {
    Write(c.bytes);
    RunResult result = RunFwpkg({"verify", package_});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, package_ + ": ok, " + c.summary + "\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(InspectTest, VerboseShowsTheReadersLines) {
  Write(Sample().Bytes());
  RunResult result = RunFwpkg({"verify", "-v", package_});
  EXPECT_EQ(result.exitStatus, 0);
  // The totals are positions after each entry header. The first is 128 + 128 = 256, the next adds
  // 5 data bytes and another header to reach 389, and the third adds no data and one header to
  // reach 517. The lines are compared byte for byte, including the missing space in the first.
  EXPECT_EQ(result.out,
            "Upgrade file size3005\n"
            "Read 128 bytes: Total 256\n"
            "Bytes to read 5\n"
            "Read 128 bytes: Total 389\n"
            "Bytes to read 0\n"
            "Read 128 bytes: Total 517\n"
            "Bytes to read 3000\n" +
                package_ + ": ok, 3 entries, 3005 data bytes\n");

  const std::string out = scratch_.Path("entry");
  // Uses the long form of the option, as verify above used the short one. Entry 2 is the largest,
  // so its 3000 bytes show that the data is written completely.
  result = RunFwpkg({"extract", "--verbose", package_, "2", out});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(LastLine(result.out), "Bytes to extract 3000");
  EXPECT_EQ(ReadFile(out), std::string(3000, 'z'));
}

TEST_F(InspectTest, ExtractRefusals) {
  PackageBuilder builder = Sample();
  std::string damaged = builder.Bytes();
  // The damage is in entry 2, while the case that uses these bytes asks for entry 0. The refusal
  // shows that the whole package is verified, not just the entry wanted.
  damaged[builder.EntryDataOffset(2)] ^= 1;
  const std::string out = scratch_.Path("entry");
  // Status 1 stands for a package or an output that fails, status 2 for a wrong command line. The
  // index 4294967295 is the largest 32-bit number and must be refused like 3, without wrapping
  // round. "-1" never gets as far as being read as an index, because option parsing takes it for
  // an unknown option.
  const struct {
    std::string bytes;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {builder.Bytes(), {"extract", package_, "3", out}, 1,
       "fwpkg: " + package_ + ": no entry 3 (entries 0 to 2)\n"},
      {builder.Bytes(), {"extract", package_, "4294967295", out}, 1,
       "fwpkg: " + package_ + ": no entry 4294967295 (entries 0 to 2)\n"},
      {damaged, {"extract", package_, "0", out}, 1,
       "fwpkg: " + package_ + ": does not verify: Header MD5 check failed\n"},
      {builder.Bytes(), {"extract", package_, "0", scratch_.Path("none/entry")}, 1,
       "fwpkg: " + scratch_.Path("none/entry") +
           ": cannot create temporary file: No such file or directory\n"},
      {builder.Bytes(), {"extract", package_, "one", out}, 2,
       "fwpkg extract: invalid index 'one'\nTry 'fwpkg extract --help'.\n"},
      {builder.Bytes(), {"extract", package_, "-1", out}, 2,
       "fwpkg extract: unknown option or missing argument: '-1'\n"
       "Try 'fwpkg extract --help'.\n"},
      {builder.Bytes(), {"extract", package_, "0"}, 2,
       "fwpkg extract: expected PKG INDEX OUT\nTry 'fwpkg extract --help'.\n"},
  };
  // The package has to exist before the names are taken, or the first comparison below would find
  // it as a new file.
  Write(builder.Bytes());
  const std::vector<std::string> before = scratch_.Names();
  for (const auto& c : cases) {
    Write(c.bytes);
    RunResult result = RunFwpkg(c.args);
    EXPECT_EQ(result.exitStatus, c.status) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    // The same names as before means that a refused extract leaves neither an output file nor a
    // temporary one behind.
    EXPECT_EQ(scratch_.Names(), before) << c.err;
  }
}

// A FIFO, a directory or a device is refused at once with one line naming
// it; a FIFO without a writer used to keep verify and extract waiting.
TEST_F(InspectTest, RefusesWhatIsNotARegularFile) {
  const std::string fifo = scratch_.Path("ud-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = scratch_.Path("entry");
  // The FIFO has no writer, the scratch root serves as the directory, and /dev/null is the device.
  // Each is given to all three commands, which must answer with the same message.
  for (const std::string& path : {fifo, scratch_.Root(), std::string("/dev/null")}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"verify", path},
                                                 std::vector<std::string>{"info", path},
                                                 std::vector<std::string>{"extract", path, "0", out}}) {
      RunResult result = RunFwpkg(args);
      EXPECT_EQ(result.exitStatus, 1) << args[0] << " " << path;
      EXPECT_EQ(result.out, "") << args[0] << " " << path;
      EXPECT_EQ(result.err, "fwpkg: " + path + ": not a regular file\n") << args[0];
    }
  }
  // One check after the loops is enough, since nothing in them removes a file that an extract
  // might have made.
  EXPECT_FALSE(Exists(out));
}

// The installer reads positions as 32-bit numbers and refuses a package of
// 4 GiB or more; verify and info say so too, however sound the rest is.
TEST_F(InspectTest, PackagesOfFourGibibytesOrMoreAreRefused) {
  Write(Sample().Bytes());
  // Extends the file to 2^32 = 4294967296 bytes without writing them. The sample at the front
  // stays whole and the rest counts as trailing bytes, so the size is the only reason left to
  // refuse it.
  ASSERT_EQ(truncate(package_.c_str(), off_t{1} << 32), 0);
  RunResult verify = RunFwpkg({"verify", package_});
  EXPECT_EQ(verify.exitStatus, 1);
  EXPECT_EQ(verify.err, "fwpkg: " + package_ +
                            ": does not verify: too large: 4294967296 bytes, and the board reads "
                            "positions in a package as 32-bit numbers (fwinstall logs \"Unable to "
                            "parse file: Upgrade file too large\")\n");
  RunResult info = RunFwpkg({"info", package_});
  EXPECT_EQ(info.exitStatus, 1);
  // info still prints its report for such a file and puts the size into the verdict, where verify
  // prints just the error.
  EXPECT_EQ(LastLine(info.out), "Verdict: damaged");
  EXPECT_EQ(info.err, "fwpkg: " + package_ +
                          ": damaged: too large: 4294967296 bytes, and the board reads positions in a "
                          "package as 32-bit numbers\n");

  // One byte less, 4294967295, is the largest size that a 32-bit number holds. Both commands
  // accept it, which pins the limit to the exact byte.
  ASSERT_EQ(truncate(package_.c_str(), (off_t{1} << 32) - 1), 0);
  EXPECT_EQ(RunFwpkg({"verify", package_}).exitStatus, 0);
  EXPECT_EQ(RunFwpkg({"info", package_}).exitStatus, 0);
}

TEST(FwpkgHelp, FollowsTheUsualConventions) {
  RunResult top = RunFwpkg({"--help"});
  EXPECT_EQ(top.exitStatus, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_EQ(FirstLine(top.out), "Usage: fwpkg COMMAND [OPTION]... [ARGUMENT]...");
  for (const char* command : {"create", "info", "verify", "extract", "fsdb", "build", "plan", "keygen", "sign"}) {
    // The line break and two spaces in front and the space behind tie the match to a line of the
    // command list; a mention of the name within a sentence would not do.
    EXPECT_NE(top.out.find(std::string("\n  ") + command + " "), std::string::npos)
        << command;
    for (const char* flag : {"--help", "-h"}) {
      RunResult help = RunFwpkg({command, flag});
      EXPECT_EQ(help.exitStatus, 0) << command;
      EXPECT_EQ(help.err, "");
      // rfind with position 0 can match only at the start, so this asks whether the line begins
      // with the usage text.
      EXPECT_EQ(FirstLine(help.out).rfind(std::string("Usage: fwpkg ") + command, 0), 0u)
          << help.out;
      // "fwpkg help COMMAND" has to print the same text as the command's own option, so the two
      // cannot drift apart.
      EXPECT_EQ(RunFwpkg({"help", command}).out, help.out);
    }
  }
  EXPECT_EQ(RunFwpkg({"-h"}).out, top.out);

  RunResult none = RunFwpkg({});
  EXPECT_EQ(none.exitStatus, 2);
  EXPECT_EQ(none.out, "");
  // Without a command the same help text appears, but on standard error and with status 2, so a
  // script does not take it for a success.
  EXPECT_EQ(none.err, top.out);

  RunResult unknown = RunFwpkg({"frobnicate"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "fwpkg: unknown command 'frobnicate'\nTry 'fwpkg --help'.\n");

  for (const char* command : {"info", "verify"}) {
    RunResult bare = RunFwpkg({command});
    EXPECT_EQ(bare.exitStatus, 2) << command;
    // The message names the command in front and again in the hint, so the user is sent to that
    // command's help and not to the general one.
    EXPECT_EQ(bare.err, std::string("fwpkg ") + command + ": no package given\nTry 'fwpkg " +
                            command + " --help'.\n");
  }
}

}  // namespace
}  // namespace norv::fwpkg
