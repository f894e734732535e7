#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fwpkg/package_builder.h"
#include "upgradeFile/upgrade_file.h"
#include "utils/test_files.h"
#include "utils/test_temp_dir.h"

namespace norv::upgradeFile {
namespace {

using norv::fwpkg::PackageBuilder;
using norv::fwpkg::PackageHeaderFields;
using testutil::TempDir;
using testutil::WriteFile;

std::string RandomBytes(size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(length, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// Three entries: a short one, an empty one, and one spanning three reads of
// the 1024-byte buffer. (An empty entry cannot come last: the run already
// ends at the entry before it.)
PackageBuilder SamplePackage() {
  PackageBuilder builder;
  PackageHeaderFields header;
  header.textA = "sample";
  builder.SetHeader(header);
  builder.AddEntry("hello", {1, 2, "first"});
  builder.AddEntry("", {3, 4, "second"});
  builder.AddEntry(RandomBytes(2100, 5), {5, 6, "third"});
  return builder;
}

struct ParseOutcome {
  bool result;
  std::string error;
  size_t entries;
  bool valid;
  std::string output;
};

class UpgradeFileParseTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    std::string path = scratch_ / "ud-package";
    WriteFile(path, bytes);
    return path;
  }

  ParseOutcome Parse(const std::string& bytes) {
    std::string path = Write(bytes);
    UpgradeFile file(path);
    ::testing::internal::CaptureStdout();
    bool result = file.ParseFile();
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(file.Offsets().size(), file.InnerFiles().size());
    return {result, file.ErrorMessage(), file.InnerFiles().size(), file.Valid(),
            output};
  }

  TempDir scratch_;
};

TEST_F(UpgradeFileParseTest, AcceptsAWholePackageAndPrintsItsProgress) {
  PackageBuilder builder = SamplePackage();
  std::string path = Write(builder.Bytes());
  UpgradeFile file(path);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(file.ParseFile());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Upgrade file size2105\n"
            "Read 128 bytes: Total 256\n"
            "Bytes to read 5\n"
            "Read 128 bytes: Total 389\n"
            "Bytes to read 0\n"
            "Read 128 bytes: Total 517\n"
            "Bytes to read 2100\n");
  EXPECT_TRUE(file.Valid());
  EXPECT_EQ(file.ErrorMessage(), "");
  EXPECT_EQ(file.Header().FileSize(), 2105u);
  EXPECT_TRUE(file.Header().HeaderValid());
  EXPECT_EQ(file.Offsets(), (std::vector<uint32_t>{256, 389, 517}));
  ASSERT_EQ(file.InnerFiles().size(), 3u);
  EXPECT_EQ(file.InnerFiles()[1].FileSize(), 0u);
  EXPECT_EQ(file.InnerFiles()[2].FileSize(), 2100u);
  EXPECT_EQ(file.InnerFiles()[1].Information().ValueA(), 3u);
  EXPECT_EQ(file.InnerFiles()[2].Information().TextA().substr(0, 6),
            std::string("third\0", 6));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(file.Offsets()[i], builder.EntryDataOffset(i));
  }
}

// Every single changed byte is found, with the text its place calls for,
// and only the entries in front of it are kept.
TEST_F(UpgradeFileParseTest, EveryChangedByteIsRefused) {
  PackageBuilder builder = SamplePackage();
  const std::string good = builder.Bytes();
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    ParseOutcome outcome = Parse(bad);
    SCOPED_TRACE("byte " + std::to_string(at));
    EXPECT_FALSE(outcome.result);
    EXPECT_FALSE(outcome.valid);
    if (at < 128) {
      EXPECT_EQ(outcome.error, "Unable to parse header");
      EXPECT_EQ(outcome.entries, 0u);
      EXPECT_EQ(outcome.output, "");
      continue;
    }
    size_t entry = 0;
    while (entry + 1 < 3 && at >= builder.EntryHeaderOffset(entry + 1)) ++entry;
    EXPECT_EQ(outcome.entries, entry);
    size_t inHeader = at - builder.EntryHeaderOffset(entry);
    if (inHeader < 4) {
      EXPECT_EQ(outcome.error, "Unable to parse inner header");
    } else if (inHeader >= 12 && inHeader < 16) {
      // A changed data length reads a different span: either it runs off
      // the end of the file or its digest no longer matches.
      EXPECT_TRUE(outcome.error == "Header MD5 check failed" ||
                  outcome.error == "Unable to read bytes")
          << outcome.error;
    } else {
      EXPECT_EQ(outcome.error, "Header MD5 check failed");
    }
  }
}

// What a package cut at `cut` must fail with, and how many entries come
// through before it.
void ExpectCutRefused(const PackageBuilder& builder, size_t entryCount, size_t cut,
                      const ParseOutcome& outcome) {
  SCOPED_TRACE("cut at " + std::to_string(cut));
  EXPECT_FALSE(outcome.result);
  if (cut < 128) {
    EXPECT_EQ(outcome.error, "Unable to read header bytes");
    return;
  }
  size_t entry = 0;
  while (entry + 1 < entryCount && cut >= builder.EntryHeaderOffset(entry + 1)) ++entry;
  EXPECT_EQ(outcome.entries, entry);
  if (cut < builder.EntryDataOffset(entry)) {
    EXPECT_EQ(outcome.error, "Unable to read inner file header");
  } else {
    EXPECT_EQ(outcome.error, "Unable to read bytes");
  }
}

// A file cut at any point fails with the text of the part it was cut in.
TEST_F(UpgradeFileParseTest, EveryCutIsRefused) {
  PackageBuilder builder = SamplePackage();
  const std::string good = builder.Bytes();
  for (size_t cut = 0; cut < good.size(); ++cut) {
    ExpectCutRefused(builder, 3, cut, Parse(good.substr(0, cut)));
  }
}

// The pass reads far ahead of the chunks it digests, each read as far as
// its entry's data and the next header go or the buffer holds. Entries
// longer than one read still verify, print the same lines, and fail at the
// same place when the file is cut.
TEST_F(UpgradeFileParseTest, PackagesLargerThanOneReadAhead) {
  const size_t lengths[] = {65000, 131077, 700, 1, 66000};
  PackageBuilder builder;
  PackageHeaderFields header;
  const uint32_t total = 65000 + 131077 + 700 + 1 + 66000;
  header.totalDataLength = total;
  builder.SetHeader(header);
  std::string lines = "Upgrade file size" + std::to_string(total) + "\n";
  for (size_t i = 0; i < 5; ++i) {
    builder.AddEntry(RandomBytes(lengths[i], static_cast<unsigned>(i)));
    lines += "Read 128 bytes: Total " + std::to_string(builder.EntryDataOffset(i)) + "\n" +
             "Bytes to read " + std::to_string(lengths[i]) + "\n";
  }
  const std::string good = builder.Bytes();
  ParseOutcome outcome = Parse(good + "trailing bytes");
  EXPECT_TRUE(outcome.result) << outcome.error;
  EXPECT_EQ(outcome.entries, 5u);
  EXPECT_EQ(outcome.output, lines);

  std::vector<size_t> cuts;
  for (size_t at = 0; at < good.size(); at += 4093) cuts.push_back(at);
  for (size_t at = 65536; at < good.size(); at += 65536) {
    for (size_t near = at - 1; near <= at + 1; ++near) cuts.push_back(near);
  }
  for (size_t i = 0; i < 5; ++i) {
    for (size_t at : {builder.EntryHeaderOffset(i), builder.EntryDataOffset(i)}) {
      for (size_t near = at - 2; near <= at + 2; ++near) cuts.push_back(near);
    }
  }
  cuts.push_back(good.size() - 1);
  for (size_t cut : cuts) ExpectCutRefused(builder, 5, cut, Parse(good.substr(0, cut)));
}

TEST_F(UpgradeFileParseTest, FileEndingAfterTheOuterHeader) {
  PackageBuilder builder;
  PackageHeaderFields header;
  header.totalDataLength = 77;
  builder.SetHeader(header);
  ParseOutcome outcome = Parse(builder.Bytes());
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.error, "Unable to read inner file header");
  EXPECT_EQ(outcome.output, "Upgrade file size77\nRead 0 bytes: Total 128\n");
}

TEST_F(UpgradeFileParseTest, TrailingBytesAreNeverRead) {
  ParseOutcome outcome = Parse(SamplePackage().Bytes() + RandomBytes(3000, 9));
  EXPECT_TRUE(outcome.result) << outcome.error;
  EXPECT_EQ(outcome.entries, 3u);
}

TEST_F(UpgradeFileParseTest, ZeroLengthEntries) {
  PackageBuilder single;
  single.AddEntry("");
  ParseOutcome outcome = Parse(single.Bytes());
  EXPECT_TRUE(outcome.result) << outcome.error;
  EXPECT_EQ(outcome.entries, 1u);
  EXPECT_EQ(outcome.output,
            "Upgrade file size0\nRead 128 bytes: Total 256\nBytes to read 0\n");

  // With a total of 0, the first entry ends the run even when more follow.
  PackageBuilder several;
  several.AddEntry("").AddEntry("").AddEntry("x").AddEntry("");
  outcome = Parse(several.Bytes());
  EXPECT_TRUE(outcome.result) << outcome.error;
  EXPECT_EQ(outcome.entries, 3u);
}

TEST_F(UpgradeFileParseTest, TotalThatTheEntriesJumpPast) {
  struct Case {
    const char* name;
    std::string trailer;
    const char* error;
  } cases[] = {
      {"end of file", "", "Unable to read inner file header"},
      {"garbage behind", std::string(200, 'g'), "Unable to parse inner header"},
  };
  for (const auto& c : cases) {
    PackageBuilder builder;
    PackageHeaderFields header;
    header.totalDataLength = 6;  // the entries give 5, then 10
    builder.SetHeader(header);
    builder.AddEntry("hello").AddEntry("world");
    ParseOutcome outcome = Parse(builder.Bytes() + c.trailer);
    EXPECT_FALSE(outcome.result) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.entries, 2u) << c.name;
  }
}

TEST_F(UpgradeFileParseTest, TotalMetByALaterEntry) {
  // The header's total decides which entry is the last one.
  PackageBuilder builder;
  PackageHeaderFields header;
  header.totalDataLength = 10;
  builder.SetHeader(header);
  builder.AddEntry("hello").AddEntry("world").AddEntry("ignored");
  ParseOutcome outcome = Parse(builder.Bytes());
  EXPECT_TRUE(outcome.result) << outcome.error;
  EXPECT_EQ(outcome.entries, 2u);
}

// The pass reads ahead only as far as the entries it will consume: what
// follows the last entry is left in a pipe, unread.
TEST_F(UpgradeFileParseTest, NothingBehindTheLastEntryIsRead) {
  const std::string package = SamplePackage().Bytes();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string trailer = "trailing bytes that stay in the pipe";
  ASSERT_EQ(write(ends[1], (package + trailer).data(), package.size() + trailer.size()),
            static_cast<ssize_t>(package.size() + trailer.size()));
  close(ends[1]);
  UpgradeFile file("/proc/self/fd/" + std::to_string(ends[0]));
  ::testing::internal::CaptureStdout();
  bool ok = file.ParseFile();
  ::testing::internal::GetCapturedStdout();
  std::string rest(trailer.size() + 1, '\0');
  ssize_t got = read(ends[0], &rest[0], rest.size());
  close(ends[0]);
  EXPECT_TRUE(ok) << file.ErrorMessage();
  ASSERT_GE(got, 0);
  EXPECT_EQ(rest.substr(0, static_cast<size_t>(got)), trailer);
}

// The pass reads front to back and never seeks, so a pipe works as well as
// a file.
TEST_F(UpgradeFileParseTest, ReadsASequentialStream) {
  const std::string package = SamplePackage().Bytes();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_LT(package.size(), 65536u) << "must fit in the pipe's buffer";
  ASSERT_EQ(write(ends[1], package.data(), package.size()),
            static_cast<ssize_t>(package.size()));
  close(ends[1]);
  UpgradeFile file("/proc/self/fd/" + std::to_string(ends[0]));
  ::testing::internal::CaptureStdout();
  bool ok = file.ParseFile();
  ::testing::internal::GetCapturedStdout();
  close(ends[0]);
  EXPECT_TRUE(ok) << file.ErrorMessage();
  EXPECT_EQ(file.InnerFiles().size(), 3u);
}

TEST_F(UpgradeFileParseTest, PathHandling) {
  UpgradeFile unnamed;
  EXPECT_FALSE(unnamed.ParseFile());
  EXPECT_EQ(unnamed.ErrorMessage(), "No file specified");
  EXPECT_FALSE(unnamed.ParseFile(""));
  EXPECT_EQ(unnamed.ErrorMessage(), "No file specified");

  const std::string missing = scratch_ / "missing";
  UpgradeFile absent(missing);
  EXPECT_FALSE(absent.ParseFile());
  EXPECT_EQ(absent.ErrorMessage(),
            "Couldn't open file " + missing + ": error: No such file or directory");

  // A given path replaces the stored one; an empty one keeps it.
  const std::string good = Write(SamplePackage().Bytes());
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(absent.ParseFile(good));
  EXPECT_EQ(absent.Path(), good);
  EXPECT_TRUE(absent.ParseFile(""));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(absent.Path(), good);
  // A later success never clears the text of an earlier failure.
  EXPECT_EQ(absent.ErrorMessage(),
            "Couldn't open file " + missing + ": error: No such file or directory");
}

// The pass asks not to update the access time, which only the file's owner
// may do; anyone else who can read the file must still be able to parse it.
TEST_F(UpgradeFileParseTest, ReaderWhoDoesNotOwnTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  const std::string path = Write(SamplePackage().Bytes());
  ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    freopen("/dev/null", "w", stdout);
    UpgradeFile file(path);
    _exit(file.ParseFile() && file.InnerFiles().size() == 3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Positions in the file are 32-bit numbers: a file of 4 GiB or more is
// refused before anything is read, whatever it holds (here a whole package
// with a sparse tail); one byte less is read as usual.
TEST_F(UpgradeFileParseTest, FilesOfFourGibibytesOrMoreAreRefused) {
  const off_t fourGibibytes = off_t{1} << 32;
  for (off_t size : {fourGibibytes - 1, fourGibibytes, fourGibibytes + 4096}) {
    const std::string path = Write(SamplePackage().Bytes());
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    UpgradeFile file(path);
    ::testing::internal::CaptureStdout();
    bool result = file.ParseFile();
    std::string output = ::testing::internal::GetCapturedStdout();
    if (size < fourGibibytes) {
      EXPECT_TRUE(result) << file.ErrorMessage();
      EXPECT_EQ(file.InnerFiles().size(), 3u);
    } else {
      EXPECT_FALSE(result) << size;
      EXPECT_EQ(file.ErrorMessage(), "Upgrade file too large");
      EXPECT_EQ(output, "") << "read before the refusal";
      EXPECT_TRUE(file.InnerFiles().empty());
    }
  }
}

TEST_F(UpgradeFileParseTest, DirectoryOpensButCannotBeRead) {
  UpgradeFile file(scratch_.path());
  EXPECT_FALSE(file.ParseFile());
  EXPECT_EQ(file.ErrorMessage(), "Unable to read header bytes");
}

TEST_F(UpgradeFileParseTest, SecondParseDescribesOnlyTheNewFile) {
  const std::string first = scratch_ / "first";
  const std::string second = scratch_ / "second";
  WriteFile(first, SamplePackage().Bytes());
  PackageBuilder one;
  one.AddEntry("only");
  std::string damaged = one.Bytes();
  damaged.back() ^= 1;
  WriteFile(second, damaged);

  UpgradeFile file(first);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(file.ParseFile());
  EXPECT_FALSE(file.ParseFile(second));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(file.ErrorMessage(), "Header MD5 check failed");
  EXPECT_FALSE(file.Valid());
  EXPECT_TRUE(file.InnerFiles().empty());
  EXPECT_TRUE(file.Offsets().empty());
}

}  // namespace
}  // namespace norv::upgradeFile
