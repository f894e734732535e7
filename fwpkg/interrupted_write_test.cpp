// An interrupted fwpkg never leaves a partial file under the final name.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fwpkg_test_support.h"
#include "package_writer.h"

namespace norv::fwpkg {
namespace {

using testing::MakeSparseFile;
using testing::ReadFile;
using testing::RunFwpkg;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDirectory;
using testing::WriteFile;

class InterruptedWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = scratch_.Path("input");
    WriteFile(input_, std::string(300000, 'i'));
    package_ = scratch_.Path("ud.pkg");
    WriteFile(package_, "the previous package");
    before_ = scratch_.Names();
  }

  // Waits until a temporary file shows up in the scratch directory.
  bool WaitForTemporaryFile() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& name : scratch_.Names()) {
        if (name.rfind(".ud.pkg.tmp.", 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  ScratchDirectory scratch_;
  std::string input_;
  std::string package_;
  std::vector<std::string> before_;
};

TEST_F(InterruptedWriteTest, KilledByTheFileSizeLimit) {
  RunOptions limited;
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
  before_ = scratch_.Names();

  pid_t pid = testing::StartFwpkg({"create", "-o", package_, big});
  ASSERT_TRUE(WaitForTemporaryFile());
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Mid-way: the partial package exists only under its temporary name.
  EXPECT_EQ(scratch_.Names().size(), before_.size() + 1);
  EXPECT_EQ(ReadFile(package_), "the previous package");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  RunResult result = testing::WaitFor(pid);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(ReadFile(package_), "the previous package");
  EXPECT_EQ(scratch_.Names(), before_);
}

TEST_F(InterruptedWriteTest, KilledOutrightLeavesOnlyTheHiddenTemporaryFile) {
  const std::string big = scratch_.Path("big-input");
  MakeSparseFile(big, off_t{3} << 30);
  before_ = scratch_.Names();

  pid_t pid = testing::StartFwpkg({"create", "-o", package_, big});
  ASSERT_TRUE(WaitForTemporaryFile());
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  RunResult result = testing::WaitFor(pid);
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
  limited.ignoreFileSizeSignal = true;
  RunResult result = RunFwpkg({"extract", package_, "0", out}, limited);
  EXPECT_EQ(result.exitStatus, 1);
  // The reader names the file it wrote to, which is the temporary one.
  const std::string prefix = "fwpkg: " + out +
                             ": cannot extract entry 0: Couldn't write extraction file " +
                             scratch_.Path(".entry.tmp.");
  EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
  EXPECT_NE(result.err.find(": error: File too large\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(ReadFile(out), "previous entry");
  EXPECT_EQ(scratch_.Names(), before_);
}

}  // namespace
}  // namespace norv::fwpkg
