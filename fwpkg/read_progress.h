// Progress of work that reads a known number of bytes, told from what the
// kernel counts a process as having read (/proc/PID/io), so that the code
// doing the reading (the board's package reader, a child process) needs no
// hook. Shown only on a terminal, as ProgressLine is.
#ifndef NORV_FWPKG_READ_PROGRESS_H
#define NORV_FWPKG_READ_PROGRESS_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fwpkg/progress_line.h"

namespace norv::fwpkg {

// Bytes the process `pid` has read so far (rchar); 0 when the kernel does
// not tell.
uint64_t BytesReadBy(pid_t pid);

// While alive, shows "LABEL: 1.5/12.0 MiB read" for this process, counted
// from its construction, a few times a second; cleared at the end.
class ReadProgress {
 public:
  ReadProgress(const std::string& label, uint64_t totalBytes);
  ~ReadProgress();
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;

 private:
  void Run();

  ProgressLine line_;
  uint64_t total_;
  uint64_t start_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace norv::fwpkg

#endif
