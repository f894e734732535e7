// treecheck on the board: the content loop, one fixture per way a stored
// content or its target can go wrong. A file that cannot be written keeps
// what it held before (or stays missing); the run still completes, reports
// what is left and ends with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::FsDatabase;
using validatortest::PseudoRandom;
using validatortest::Sha1Hex;
using validatortest::Xz;

// The same kernel is used in every case, so the flash calls expected are the same too.
const std::string kKernel(3000, 'k');
const char kDir[] = "/opt/e2e";

std::string In(const std::string& name) {
  return std::string(kDir) + "/" + name;
}

// A file the test expects afterwards; no content: the path must not exist,
// or, with `directory`, be the directory it was.
struct Expected {
  // Relative to kDir, both here and in the helpers that take a name.
  std::string name;
  // An empty string is a content: the file must then exist with no bytes. Only nullopt means that
  // no regular file is expected.
  std::optional<std::string> content;
  unsigned perm = 0644;
  bool directory = false;
};

// One board run: the database rows and board files that go in, and the log, output and files that
// must come out. An empty report also means that exit status 0 is expected.
struct ContentCase {
  const char* what;
  std::function<void(FsDatabase&)> rows;     // besides the row of kDir
  // Null when the board needs nothing besides the empty directory.
  std::function<void(boardsim::BoardSpec&)> board;
  std::vector<LogRecord> repairLog;          // between "Updated kernel" and "Updated filesystem"
  // The complete standard output, so a line that is not listed here fails the case.
  std::vector<std::string> output;
  std::vector<Expected> files;
  std::vector<LogRecord> report = {};  // after "Updated links within filesystem"; the status is then 1
};

// For a path that has no file yet: the whole size counts as needed space.
std::string Requires(const std::string& name, size_t bytes) {
  return In(name) + " requires " + std::to_string(bytes) + " bytes.";
}
// For a path whose existing file is smaller: only the growth counts. From kOld (23 bytes) to kNew
// (32 bytes) that is 9.
std::string RequiresExtra(const std::string& name, size_t bytes) {
  return In(name) + " requires " + std::to_string(bytes) + " extra bytes.";
}

// The decoder's code tells the failures apart: in the cases below 6 is a dictionary over the
// memory limit, 7 data that is not xz, 9 corrupt data and 10 input that ends too early. The log
// text has two blanks after "write", the line on standard output has one.
std::vector<LogRecord> FailedDecoding(int code, const std::string& name) {
  return {{3, "ERROR Code: " + std::to_string(code) + "\n"}, {7, "Failed to write  " + In(name) + "\n"}};
}

// Digest and size are taken from the content while the blob is stored as given. The row thus
// promises a proper file, and what goes wrong is down to the blob alone.
void AddRaw(FsDatabase& database, const std::string& name, const std::string& content,
            const std::string& blob, int perm = 0644) {
  database.AddFileRow(In(name), perm, Sha1Hex(content), static_cast<int64_t>(content.size()), blob);
}

std::vector<LogRecord> WithRepairLog(const std::vector<LogRecord>& repairLog,
                                     const std::vector<LogRecord>& report) {
  std::vector<LogRecord> records = CompleteRunLog();
  // CompleteRunLog must hold this record, since the insertion goes right behind it.
  auto kernel = std::find(records.begin(), records.end(), LogRecord{6, "Updated kernel\n"});
  records.insert(kernel + 1, repairLog.begin(), repairLog.end());
  // The report goes before the last record of a complete run. end() is asked for again because the
  // first insertion invalidates earlier iterators.
  records.insert(records.end() - 1, report.begin(), report.end());
  return records;
}

// The summary of a run that left one file unwritten: `rows` rows checked
// (the directory's among them), `updates` of them listed.
std::vector<LogRecord> OneFileLeft(int rows, int updates, size_t space) {
  // The space is the sum over the listed updates: the first case has rows for the directory, "bad"
  // and "good", two updates and 2 * 32 = 64 bytes. The digest mismatch gives 0, because its row
  // states 5 bytes and the file there already has 23.
  return {{7, "Checked " + std::to_string(rows) + " files, " + std::to_string(updates) +
                  " required updates. Extra space required was " + std::to_string(space) + "\n"},
          {3, "1 files were not updated\n"}};
}

void ExpectFiles(const boardsim::BoardRun& run, const std::vector<Expected>& files) {
  for (const Expected& file : files) {
    SCOPED_TRACE(file.name);
    std::string host = run.Collected(kDir) + "/" + file.name;
    struct stat status;
    // lstat does not follow links, so a link left at the path fails the regular-file check below
    // instead of passing through its target.
    bool exists = lstat(host.c_str(), &status) == 0;
    // Comes before the content check, since a directory case has no content either and would be
    // taken for a path that must be missing.
    if (file.directory) {
      EXPECT_TRUE(exists && S_ISDIR(status.st_mode));
      continue;
    }
    if (!file.content) {
      EXPECT_FALSE(exists);
      continue;
    }
    // A failure here leaves this function at once, skipping the remaining files and the staging
    // checks; the calling test goes on with its next case.
    ASSERT_TRUE(exists && S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, file.perm);
    // Compared as a bool so that a mismatch does not print up to three megabytes of content.
    EXPECT_TRUE(HostFile(host) == *file.content) << "content differs";
  }
  // Whether a file was written or given up, no staging file may remain: neither in the collected
  // directory nor among the changes the run recorded.
  EXPECT_EQ(validatortest::StagingLeftovers(run.Collected(kDir)), std::vector<std::string>());
  EXPECT_EQ(StagingNameChanges(run), std::vector<std::string>());
}

const std::string kOld = "old content of the file";
const std::string kNew = "the new content, a little longer";
// 3145728 bytes, 384 times the 8192-byte buffer, so that decoding has to go through many rounds of
// filling and writing it.
const std::string kLarge = PseudoRandom(3u << 20, 7);

std::string Corrupted(std::string blob) {
  // Flipping bits in the middle leaves the start of the stream intact, so it is still recognised
  // as xz and fails later, with code 9 instead of 7. XOR with a nonzero value is sure to change
  // the byte. The blob must not be empty.
  blob[blob.size() / 2] = static_cast<char>(blob[blob.size() / 2] ^ 0x55);
  return blob;
}

// Runs one board per case and compares log, output, flash calls and files. A failed item must cost
// nothing but itself: the kernel is still handled, later items are still written and the old file
// stays.
TEST(TreecheckContent, EachStoredContentIsDecodedOrReported) {
  E2E_REQUIRE_ROOT();
  // 32 - 23 = 9 bytes.
  const size_t grows = kNew.size() - kOld.size();
  const ContentCase cases[] = {
      {"not xz, then a good file: the next item is still written",
       [](FsDatabase& d) {
         // The bad row is added ahead of the good one, so the case shows that a failed item does
         // not end the loop.
         AddRaw(d, "bad", kNew, "plainly not xz data");
         d.AddFile(In("good"), 0640, kNew);
       },
       nullptr, FailedDecoding(7, "bad"),
       {Requires("bad", kNew.size()), Requires("good", kNew.size()), "Failed to write " + In("bad")},
       {{"bad", std::nullopt}, {"good", kNew, 0640}},
       OneFileLeft(3, 2, 2 * kNew.size())},
      {"not xz over an existing file: the old content stays",
       [](FsDatabase& d) { AddRaw(d, "bad", kNew, "plainly not xz data"); },
       [](boardsim::BoardSpec& s) { s.files.push_back({In("bad"), kOld}); },
       FailedDecoding(7, "bad"), {RequiresExtra("bad", grows), "Failed to write " + In("bad")},
       {{"bad", kOld}}, OneFileLeft(2, 1, grows)},
      {"a dictionary too large for 16 MiB of decoder memory",
       [](FsDatabase& d) { AddRaw(d, "big", kNew, validatortest::XzWithDictionary(kNew, 64u << 20)); },
       nullptr, FailedDecoding(6, "big"),
       {Requires("big", kNew.size()), "Failed to write " + In("big")}, {{"big", std::nullopt}},
       OneFileLeft(2, 1, kNew.size())},
      {"a dictionary that fits: 8 MiB",
       [](FsDatabase& d) { AddRaw(d, "fits", kNew, validatortest::XzWithDictionary(kNew, 8u << 20)); },
       nullptr, {}, {Requires("fits", kNew.size())}, {{"fits", kNew}}},
      {"a stream cut short",
       [](FsDatabase& d) { std::string xz = Xz(kLarge); AddRaw(d, "cut", kLarge, xz.substr(0, xz.size() - 40)); },
       [](boardsim::BoardSpec& s) { s.files.push_back({In("cut"), kOld}); },
       FailedDecoding(10, "cut"), {RequiresExtra("cut", kLarge.size() - kOld.size()), "Failed to write " + In("cut")},
       {{"cut", kOld}}, OneFileLeft(2, 1, kLarge.size() - kOld.size())},
      {"corrupt data", [](FsDatabase& d) { AddRaw(d, "corrupt", kLarge, Corrupted(Xz(kLarge))); },
       nullptr, FailedDecoding(9, "corrupt"),
       {Requires("corrupt", kLarge.size()), "Failed to write " + In("corrupt")}, {{"corrupt", std::nullopt}},
       OneFileLeft(2, 1, kLarge.size())},
      {"an empty blob", [](FsDatabase& d) { AddRaw(d, "empty", kNew, ""); }, nullptr,
       FailedDecoding(10, "empty"), {Requires("empty", kNew.size()), "Failed to write " + In("empty")},
       {{"empty", std::nullopt}}, OneFileLeft(2, 1, kNew.size())},
      {"two concatenated streams: both contents, one after the other",
       [](FsDatabase& d) { AddRaw(d, "two", kOld + kNew, Xz(kOld) + Xz(kNew, 6)); }, nullptr, {},
       {Requires("two", kOld.size() + kNew.size())}, {{"two", kOld + kNew}}},
      {"three megabytes through the 8192-byte buffer", [](FsDatabase& d) { d.AddFile(In("large"), 0600, kLarge); },
       nullptr, {}, {Requires("large", kLarge.size())}, {{"large", kLarge, 0600}}},
      {"an empty content", [](FsDatabase& d) { d.AddFile(In("nothing"), 0400, ""); }, nullptr, {},
       {Requires("nothing", 0)}, {{"nothing", "", 0400}}},
      {"a digest that does not match: the content is discarded, the old one stays",
       [](FsDatabase& d) { d.AddFileRow(In("mismatch"), 0644, Sha1Hex("never matches"), 5, Xz(kNew)); },
       [](boardsim::BoardSpec& s) { s.files.push_back({In("mismatch"), kOld}); }, {},
       {"Failed to verify " + In("mismatch")}, {{"mismatch", kOld}}, OneFileLeft(2, 1, 0)},
      {"a directory in the file's place",
       [](FsDatabase& d) { d.AddFile(In("dir"), 0644, kNew); },
       [](boardsim::BoardSpec& s) { s.directories.push_back(In("dir")); },
       {{7, "Failed to write  " + In("dir") + "\n"}},
       {Requires("dir", kNew.size()), "Unable to open \"" + In("dir") + "\": Error 21",
        "Failed to write " + In("dir")},
       {{"dir", std::nullopt, 0, true}}, OneFileLeft(2, 1, kNew.size())},
      {"a link at the file's path: replaced, the file it points to untouched",
       [](FsDatabase& d) { d.AddFile(In("lnk"), 0600, kNew); },
       [](boardsim::BoardSpec& s) {
         // The needed space is 9 extra bytes because the size is taken through the link, from the
         // 23 bytes of "victim", although the link itself gets replaced.
         s.files.push_back({In("victim"), kOld});
         // A relative target, resolved in the link's own directory.
         s.links.push_back({In("lnk"), "victim"});
       },
       {}, {RequiresExtra("lnk", grows)}, {{"lnk", kNew, 0600}, {"victim", kOld}}},
      {"a file with wrong permissions only", [](FsDatabase& d) { d.AddFile(In("mode"), 0751, kOld); },
       [](boardsim::BoardSpec& s) { s.files.push_back({In("mode"), kOld}); }, {}, {},
       {{"mode", kOld, 0751}}},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory per case, so no database rows carry over.
    testutil::TempDir dir;
    {
      // The inner block ends the database object's life before the board is given the file.
      FsDatabase database(dir / "fs.db");
      // This row is the one that OneFileLeft counts on top of the case's own rows.
      database.AddDirectory(kDir, 0755);
      c.rows(database);
    }
    boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
    spec.directories.push_back(kDir);
    // Calling an empty std::function would throw.
    if (c.board) c.board(spec);
    // ExpectFiles looks at this collected copy, so without it there would be nothing to compare.
    spec.collect = {kDir};
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    // A board that did not run ends the whole test, since the later checks would have nothing to
    // look at.
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.exitStatus, c.report.empty() ? 0 : 1);
    EXPECT_EQ(TreecheckLog(run), WithRepairLog(c.repairLog, c.report));
    EXPECT_EQ(OutputLines(run.stdoutText), c.output);
    // Flashing must not depend on how the files fared, so the expectation is the same for good and
    // bad content.
    EXPECT_EQ(CallLines(run), FlashCallLines());
    ExpectFiles(run, c.files);
  }
}

}  // namespace
}  // namespace norv::treecheck_e2e
