// An interrupted fwpkg never leaves a partial file under the final name.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fwpkg/fwpkg_test_support.h"

namespace norv::fwpkg {
namespace {

using testing::FwpkgProcess;
using testing::MakeSparseFile;
using testing::ReadFile;
using testing::RunFwpkg;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDirectory;
using testing::WriteFile;

// Each test starts from a finished package at package_, so a test can tell an untouched old file
// from a replaced or truncated one. before_ holds the directory's names at the start of the
// interrupted run.
class InterruptedWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = scratch_.Path("input");
    // At 300000 bytes the input is three times the 100000-byte file size limit that two of the
    // tests set.
    WriteFile(input_, std::string(300000, 'i'));
    package_ = scratch_.Path("ud.pkg");
    WriteFile(package_, "the previous package");
    before_ = scratch_.Names();
  }

  bool HasTemporaryFile() const {
    std::vector<std::string> names = scratch_.Names();
    return std::any_of(names.begin(), names.end(), [](const std::string& name) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
      // the name varies from run to run.
      return name.rfind(".ud.pkg.tmp.", 0) == 0;
    });
  }

  // Waits, while fwpkg runs, until its temporary package shows up.
  ::testing::AssertionResult CaughtWriting(FwpkgProcess* fwpkg) {
    return fwpkg->RunsUntil([this] { return HasTemporaryFile(); },
                            "the temporary package appeared");
  }

  ScratchDirectory scratch_;
  std::string input_;
  std::string package_;
  std::vector<std::string> before_;
};

TEST_F(InterruptedWriteTest, KilledByTheFileSizeLimit) {
  RunOptions limited;
  // Writing past 100000 bytes raises SIGXFSZ, whose default action kills the process. The test
  // expects death by that signal and still no leftover file.
  limited.fileSizeLimit = 100000;
  RunResult result = RunFwpkg({"create", "-o", package_, input_}, limited);
  EXPECT_EQ(result.signal, SIGXFSZ);
  EXPECT_EQ(ReadFile(package_), "the previous package");
  EXPECT_EQ(scratch_.Names(), before_) << "the temporary file is removed";
}

TEST_F(InterruptedWriteTest, TerminatedMidWay) {
  // Big enough that the copy is still running when the signal comes; the
  // file is sparse, so it costs no disk to make.
  const std::string big = scratch_.Path("big-input");
  MakeSparseFile(big, off_t{3} << 30);
  // Taken again because big-input was added after SetUp recorded the names. Without this the
  // counts below would be off by one.
  before_ = scratch_.Names();

  FwpkgProcess fwpkg({"create", "-o", package_, big});
  ASSERT_TRUE(CaughtWriting(&fwpkg));
  // Stopping the process freezes the directory, so the checks that follow cannot race with the
  // copy finishing.
  ASSERT_TRUE(fwpkg.Signal(SIGSTOP));
  // Mid-way: the partial package exists only under its temporary name.
  EXPECT_EQ(scratch_.Names().size(), before_.size() + 1);
  EXPECT_EQ(ReadFile(package_), "the previous package");
  // A stopped process does not act on SIGTERM until it is continued, so the signal waits for the
  // SIGCONT below.
  ASSERT_TRUE(fwpkg.Signal(SIGTERM));
  ASSERT_TRUE(fwpkg.Signal(SIGCONT));
  RunResult result = fwpkg.Wait();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(ReadFile(package_), "the previous package");
  EXPECT_EQ(scratch_.Names(), before_);
}

TEST_F(InterruptedWriteTest, KilledOutrightLeavesOnlyTheHiddenTemporaryFile) {
  const std::string big = scratch_.Path("big-input");
  MakeSparseFile(big, off_t{3} << 30);
  before_ = scratch_.Names();

  FwpkgProcess fwpkg({"create", "-o", package_, big});
  ASSERT_TRUE(CaughtWriting(&fwpkg));
  // SIGKILL cannot be caught, so no cleanup can run. What is tested is that the leftover has the
  // temporary name and the old package is intact.
  ASSERT_TRUE(fwpkg.Signal(SIGKILL));
  RunResult result = fwpkg.Wait();
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(ReadFile(package_), "the previous package");
  std::vector<std::string> after = scratch_.Names();
  ASSERT_EQ(after.size(), before_.size() + 1);
  for (const auto& name : after) {
    if (std::find(before_.begin(), before_.end(), name) == before_.end()) {
      EXPECT_EQ(name.rfind(".ud.pkg.tmp.", 0), 0u) << name;
    }
  }
}

TEST_F(InterruptedWriteTest, ExtractionThatCannotBeWrittenLeavesNothing) {
  ASSERT_EQ(RunFwpkg({"create", "-o", package_, input_}).exitStatus, 0);
  const std::string out = scratch_.Path("entry");
  WriteFile(out, "previous entry");
  before_ = scratch_.Names();

  RunOptions limited;
  limited.fileSizeLimit = 100000;
  // With SIGXFSZ ignored, the write past the limit fails with EFBIG instead of killing the
  // process. That exercises the error path: exit status 1 and a message.
  limited.ignoreFileSizeSignal = true;
  RunResult result = RunFwpkg({"extract", package_, "0", out}, limited);
  EXPECT_EQ(result.exitStatus, 1);
  // The reader names the file it wrote to, which is the temporary one.
  const std::string prefix = "fwpkg: " + out +
                             ": cannot extract entry 0: Couldn't write extraction file " +
                             scratch_.Path(".entry.tmp.");
  // The temporary name ends in an unpredictable suffix, so the message is checked in two pieces,
  // the text before the suffix and the system error after it.
  EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
  EXPECT_NE(result.err.find(": error: File too large\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(ReadFile(out), "previous entry");
  EXPECT_EQ(scratch_.Names(), before_);
}

}  // namespace
}  // namespace norv::fwpkg
