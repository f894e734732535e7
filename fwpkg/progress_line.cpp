/*
 * Draws a counter on standard error that keeps overwriting its own line. Show drops the text when
 * the terminal test in the constructor failed or the last drawing is too recent, and ShowBytes
 * feeds it formatted sizes. shown_ records that a line is on the screen, so Clear writes nothing
 * unless something was drawn.
 */
#include "fwpkg/progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace norv::fwpkg {

namespace {

constexpr std::chrono::milliseconds kInterval(200);

double Mebibytes(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

ProgressLine::ProgressLine(std::string label)
    : enabled_(isatty(STDERR_FILENO) == 1), label_(std::move(label)) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Show(const std::string& counts) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // With shown_ false, the first call after construction or Clear draws at once. A dropped update
  // is not kept for later, so the final counts may never appear.
  if (shown_ && now - lastUpdate_ < kInterval) return;
  lastUpdate_ = now;
  shown_ = true;
  // \r and "erase to the end of the line" rewrite the line in place.
  std::fprintf(stderr, "\r%s: %s\033[K", label_.c_str(), counts.c_str());
  std::fflush(stderr);
}

void ProgressLine::ShowBytes(uint64_t bytes, uint64_t totalBytes, const char* after) {
  if (enabled_) Show(ByteCounts(bytes, totalBytes) + after);
}

void ProgressLine::Clear() {
  if (!shown_) return;
  shown_ = false;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

std::string FileAndByteCounts(uint64_t files, uint64_t totalFiles, uint64_t bytes,
                              uint64_t totalBytes) {
  return std::to_string(files) + "/" + std::to_string(totalFiles) + " files, " +
         ByteCounts(bytes, totalBytes);
}

std::string ByteCounts(uint64_t bytes, uint64_t totalBytes) {
  char text[64];
  // The largest uint64_t prints as 17592186044416.0, 16 characters, so two of them with the slash
  // and the unit fit in text.
  std::snprintf(text, sizeof text, "%.1f/%.1f MiB", Mebibytes(bytes), Mebibytes(totalBytes));
  return text;
}

}  // namespace norv::fwpkg
