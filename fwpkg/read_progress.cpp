/*
 * Redraws the line from a background thread every 200 ms with the bytes read since construction,
 * and joins that thread before clearing the line. Without a terminal no thread is started.
 */
#include "fwpkg/read_progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace norv::fwpkg {

namespace {

constexpr std::chrono::milliseconds kInterval(200);
constexpr char kAfter[] = " read";

}  // namespace

uint64_t BytesReadBy(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/io";
  FILE* io = std::fopen(path.c_str(), "re");
  if (io == nullptr) return 0;
  unsigned long long read = 0;
  if (std::fscanf(io, "rchar: %llu", &read) != 1) read = 0;
  std::fclose(io);
  return read;
}

ReadProgress::ReadProgress(const std::string& label, uint64_t totalBytes)
    : line_(label), total_(totalBytes), start_(line_.Enabled() ? BytesReadBy(getpid()) : 0) {
  if (!line_.Enabled()) return;
  line_.ShowBytes(0, total_, kAfter);
  thread_ = std::thread([this] { Run(); });
}

ReadProgress::~ReadProgress() {
  if (!thread_.joinable()) return;
  {
    // Set under the mutex, or the thread could test stop_, miss the notification and wait out
    // another interval.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_one();
  thread_.join();
  line_.Clear();
}

void ReadProgress::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_.wait_for(lock, kInterval, [this] { return stop_; })) {
    const uint64_t now = BytesReadBy(getpid());
    // rchar counts the whole process's reads, so the difference is capped: 13 bytes read of 12
    // shows 12.
    line_.ShowBytes(std::min(now > start_ ? now - start_ : 0, total_), total_, kAfter);
  }
}

}  // namespace norv::fwpkg
