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
  // `label` starts the line.
  explicit ProgressLine(std::string label);
  ~ProgressLine();  // clears the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Whether standard error is a terminal, so that anything is shown.
  bool Enabled() const { return enabled_; }
  // Shows "LABEL: COUNTS", at most a few times a second.
  void Show(const std::string& counts);
  // Shows ByteCounts(bytes, totalBytes) and `after` it.
  void ShowBytes(uint64_t bytes, uint64_t totalBytes, const char* after = "");
  void Clear();

 private:
  bool enabled_;
  bool shown_ = false;
  std::string label_;
  std::chrono::steady_clock::time_point lastUpdate_{};
};

// "3/10 files, 1.5/12.0 MiB".
std::string FileAndByteCounts(uint64_t files, uint64_t totalFiles, uint64_t bytes,
                              uint64_t totalBytes);
// "1.5/12.0 MiB".
std::string ByteCounts(uint64_t bytes, uint64_t totalBytes);

}  // namespace norv::fwpkg

#endif
