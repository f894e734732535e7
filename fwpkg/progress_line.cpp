#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace norv::fwpkg {

namespace {

constexpr std::chrono::milliseconds kInterval(200);

double Mebibytes(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

ProgressLine::ProgressLine(std::string label, uint64_t totalFiles, uint64_t totalBytes)
    : enabled_(isatty(STDERR_FILENO) == 1),
      label_(std::move(label)),
      totalFiles_(totalFiles),
      totalBytes_(totalBytes) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(uint64_t files, uint64_t bytes) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  if (shown_ && now - lastUpdate_ < kInterval) return;
  lastUpdate_ = now;
  shown_ = true;
  // \r and "erase to the end of the line" rewrite the line in place.
  std::fprintf(stderr, "\r%s: %llu/%llu files, %.1f/%.1f MiB\033[K", label_.c_str(),
               static_cast<unsigned long long>(files), static_cast<unsigned long long>(totalFiles_),
               Mebibytes(bytes), Mebibytes(totalBytes_));
  std::fflush(stderr);
}

void ProgressLine::Clear() {
  if (!shown_) return;
  shown_ = false;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace norv::fwpkg
