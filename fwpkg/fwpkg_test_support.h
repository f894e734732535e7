// Runs the built fwpkg program for the tests and gives them scratch
// directories. FWPKG_PATH is set by the build.
#ifndef NORV_FWPKG_TEST_SUPPORT_H
#define NORV_FWPKG_TEST_SUPPORT_H

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace norv::fwpkg::testing {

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

// Runs fwpkg with `args` and waits for it.
RunResult RunFwpkg(const std::vector<std::string>& args,
                   const RunOptions& options = {});

// Starts fwpkg without waiting; standard output and error go to /dev/null.
pid_t StartFwpkg(const std::vector<std::string>& args);
RunResult WaitFor(pid_t pid);

class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // Names in the directory, sorted, without "." and "..".
  std::vector<std::string> Names() const;

 private:
  std::string root_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// A file of `size` bytes with no blocks behind it.
void MakeSparseFile(const std::string& path, off_t size);
// Splits text into its lines (without their line ends).
std::vector<std::string> Lines(const std::string& text);

}  // namespace norv::fwpkg::testing

#endif
