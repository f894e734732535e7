// An output file that appears under its final name only when complete: it
// is written as a temporary file in the same directory, synced to disk and
// renamed into place. Until then the final name keeps whatever it held.
#ifndef NORV_FWPKG_ATOMIC_OUTPUT_H
#define NORV_FWPKG_ATOMIC_OUTPUT_H

#include <signal.h>

#include <string>

namespace norv::fwpkg {

class AtomicOutput {
 public:
  AtomicOutput() = default;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~AtomicOutput();

  // Creates the temporary file beside `finalPath`.
  bool Open(const std::string& finalPath, std::string* error);
  int Fd() const { return fd_; }
  const std::string& TempPath() const { return tempPath_; }

  // Gives the file the usual mode for new files (0666 less the umask),
  // syncs it, renames it to the final name and syncs the directory.
  bool Commit(std::string* error);
  void Discard();

 private:
  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
};

// The signals that end fwpkg with its outputs unfinished.
inline constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

// On each of kFatalSignals, removes the temporary file of the
// AtomicOutput that is open at that moment, then dies of the signal as
// usual; a signal that the process inherited as ignored stays ignored.
// (SIGKILL cannot be caught: then only the hidden temporary file
// remains, never a partial file under the final name.)
void RemoveTempFileOnFatalSignals();

}  // namespace norv::fwpkg

#endif
