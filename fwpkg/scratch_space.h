// A private directory beside an output for the intermediate files of one
// run. It goes away with its files when the object ends, and also when one
// of kFatalSignals (atomic_output.h) ends the process; the handler that was in place before (the one that removes the
// temporary of an AtomicOutput) still runs.
#ifndef NORV_FWPKG_SCRATCH_SPACE_H
#define NORV_FWPKG_SCRATCH_SPACE_H

#include <string>

namespace norv::fwpkg {

class ScratchSpace {
 public:
  ScratchSpace() = default;
  ~ScratchSpace();
  ScratchSpace(const ScratchSpace&) = delete;
  ScratchSpace& operator=(const ScratchSpace&) = delete;

  // Creates the directory in the directory of `besidePath`. One scratch
  // space at a time per process.
  bool Create(const std::string& besidePath, std::string* error);
  // The path of `name` in the directory, removed with it. False when the
  // path is too long or too many files were named (a handful fit).
  bool File(const std::string& name, std::string* path, std::string* error);
  const std::string& Directory() const { return directory_; }

 private:
  void Remove();

  std::string directory_;
};

}  // namespace norv::fwpkg

#endif
