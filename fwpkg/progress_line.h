// A one-line counter on a terminal, rewritten in place and cleared at the
// end. Silent when standard error is not a terminal.
#ifndef NORV_FWPKG_PROGRESS_LINE_H
#define NORV_FWPKG_PROGRESS_LINE_H

#include <chrono>
#include <cstdint>
#include <string>

namespace norv::fwpkg {

class ProgressLine {
 public:
  // `label` starts the line; `totalFiles` and `totalBytes` are the goal.
  ProgressLine(std::string label, uint64_t totalFiles, uint64_t totalBytes);
  ~ProgressLine();  // clears the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows the counts, at most a few times a second.
  void Update(uint64_t files, uint64_t bytes);
  void Clear();

 private:
  bool enabled_;
  bool shown_ = false;
  std::string label_;
  uint64_t totalFiles_;
  uint64_t totalBytes_;
  std::chrono::steady_clock::time_point lastUpdate_{};
};

}  // namespace norv::fwpkg

#endif
