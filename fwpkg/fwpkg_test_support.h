// Runs the built fwpkg program for the tests, gives them scratch
// directories, and bounds every wait so that a fault fails a test instead
// of hanging it. FWPKG_PATH is set by the build.
#ifndef NORV_FWPKG_TEST_SUPPORT_H
#define NORV_FWPKG_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "utils/test_temp_dir.h"

namespace norv::fwpkg::testing {

// What a test waits for happens within moments; past this it has failed.
constexpr std::chrono::seconds kPatience{60};
// A run of fwpkg taking longer is killed and fails its test, well before
// ctest's own timeout would end the test and leave the child running.
constexpr std::chrono::seconds kRunLimit{300};

// Polls `condition` until it holds; false once `limit` has passed without.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::seconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct RunResult {
  int exitStatus = -1;  // -1 when it died of a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE of the child
  bool ignoreFileSizeSignal = false;     // child starts with SIGXFSZ ignored
};

// fwpkg as a child process. `setUp` runs in the child just before the exec
// (redirections and the like); without one, standard output and error go
// to /dev/null. `program` replaces the fwpkg of this build (a copy that
// another user may run, say). Until the child is reaped, the destructor
// kills and reaps it, so that a failed assertion never leaves fwpkg running.
class FwpkgProcess {
 public:
  explicit FwpkgProcess(const std::vector<std::string>& args,
                        const std::function<void()>& setUp = {},
                        const std::string& program = "");
  ~FwpkgProcess();
  FwpkgProcess(const FwpkgProcess&) = delete;
  FwpkgProcess& operator=(const FwpkgProcess&) = delete;

  // Polls `condition` while fwpkg runs: a failure naming `what` when fwpkg
  // ends, or kPatience passes, before it holds.
  ::testing::AssertionResult RunsUntil(const std::function<bool()>& condition,
                                       const std::string& what);
  // kill(2); false when it fails or fwpkg has been reaped.
  bool Signal(int signal);
  // Reaps fwpkg. One running past kRunLimit is killed and fails the test.
  RunResult Wait();

 private:
  bool Reap(int options);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;  // as waitpid gives it; -1 is neither an exit nor a signal
};

// Runs fwpkg with `args` and waits for it.
RunResult RunFwpkg(const std::vector<std::string>& args,
                   const RunOptions& options = {});

// An open file without a name, for what a child writes; aborts when none
// can be made.
int AnonymousFile();
// Everything in the file behind `fd`, from its start.
std::string ReadAll(int fd);

class ScratchDirectory {
 public:
  const std::string& Root() const { return directory_.path(); }
  std::string Path(const std::string& name) const { return directory_ / name; }
  // Names in the directory, sorted, without "." and "..".
  std::vector<std::string> Names() const;

 private:
  norv::testutil::TempDir directory_;  // aborts when it cannot be made
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// A file of `size` bytes with no blocks behind it.
void MakeSparseFile(const std::string& path, off_t size);
// Splits text into its lines (without their line ends).
std::vector<std::string> Lines(const std::string& text);
// The first and the last line of `text`; empty when it has none.
std::string FirstLine(const std::string& text);
std::string LastLine(const std::string& text);

}  // namespace norv::fwpkg::testing

#endif
