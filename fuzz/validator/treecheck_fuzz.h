// What the treecheck fuzz targets share: a confined process that logs
// nothing and prints nothing, a scratch root reset between inputs, and the
// report of a broken invariant.
#ifndef NORV_FUZZ_VALIDATOR_TREECHECK_FUZZ_H
#define NORV_FUZZ_VALIDATOR_TREECHECK_FUZZ_H

#include <string>
#include <vector>

namespace norv::fuzz::treecheck {

// The directory of the target's own files in the scratch root; every input
// starts with it empty.
extern const char kWorkDirectory[];  // "/fuzz"

// Makes an -artifact_prefix given relative to the working directory
// absolute, so that a finding is kept even when it happens while the
// working directory is elsewhere. For LLVMFuzzerInitialize.
void AbsoluteArtifactPrefix(int* argc, char*** argv);

// Once per process, before the first input is handled: confinement, the
// system log and standard output silenced, and files limited to
// `maxFileBytes` (a write beyond fails with EFBIG instead of filling the
// scratch root's memory).
void PrepareProcess(unsigned long maxFileBytes);

// A directory of the scratch root on a filesystem of its own, as /tmp is a
// tmpfs on the board. MountOtherFilesystem mounts a small tmpfs there, once
// per process, after PrepareProcess; ResetScratchRoot then keeps it and
// empties it.
extern const char kOtherFilesystem[];  // "/volatile"
void MountOtherFilesystem();

// Removes everything in the scratch root but /dev, /proc, the other
// filesystem's contents and the working directory (with the directories
// leading to it), and makes kWorkDirectory again, empty.
void ResetScratchRoot();

// The working directory meanwhile is `directory`; restored on destruction.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& directory);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  int previous_;
};

// The names in a directory, "." and ".." left out.
std::vector<std::string> NamesIn(const std::string& directory);

// Writes `content` to a new file; aborts when that fails.
void WriteScratchFile(const std::string& path, const std::string& content);

// Reports a broken invariant on standard error and aborts, which the fuzzer
// records as a finding.
[[noreturn]] void Violation(const std::string& what);

}  // namespace norv::fuzz::treecheck

#endif
