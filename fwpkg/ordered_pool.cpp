/*
 * Workers take the heaviest ready task, run it with the mutex released and then mark it finished.
 * The consumer calls WaitUntilDone before reading results and Consumed after, and either call can
 * widen the window of tasks allowed to start. Progress is kept as prefixes of the task order,
 * guarded by one mutex, so a task that finishes early counts only once those before it have
 * finished.
 */
#include "fwpkg/ordered_pool.h"

#include <algorithm>

namespace norv::fwpkg {

OrderedPool::OrderedPool(std::vector<uint64_t> weights, uint64_t budget, unsigned threads,
                         Run run)
    : prefixWeights_(weights.size() + 1, 0),
      budget_(budget),
      run_(std::move(run)),
      finished_(weights.size(), false) {
  for (size_t i = 0; i < weights.size(); ++i) {
    prefixWeights_[i + 1] = prefixWeights_[i] + weights[i];
  }
  ExtendWindow();
  unsigned count = static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), weights.size()));
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back(&OrderedPool::Work, this, i);
}

OrderedPool::~OrderedPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workAvailable_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// Called with the mutex held.
void OrderedPool::ExtendWindow() {
  size_t before = windowEnd_;
  // A task at the consumed position joins whatever its weight, or one heavier than the budget
  // could never start. With weights 5, 7, 4 and budget 10, task 0 joins and task 1 waits, as 12
  // exceeds 10. After Consumed(1), task 1 joins with 7, and task 2 waits at 11.
  while (windowEnd_ < finished_.size() &&
         (windowEnd_ < neededUpTo_ || windowEnd_ == consumedUpTo_ ||
          prefixWeights_[windowEnd_ + 1] - prefixWeights_[consumedUpTo_] <= budget_)) {
    ready_.emplace(prefixWeights_[windowEnd_ + 1] - prefixWeights_[windowEnd_], windowEnd_);
    ++windowEnd_;
  }
  if (windowEnd_ != before) workAvailable_.notify_all();
}

void OrderedPool::Work(unsigned worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    workAvailable_.wait(lock, [this] {
      return stopping_ || started_ == finished_.size() || !ready_.empty();
    });
    if (stopping_ || ready_.empty()) return;
    size_t task = ready_.top().second;
    ready_.pop();
    ++started_;
    lock.unlock();
    run_(task, worker);
    lock.lock();
    finished_[task] = true;
    bool advanced = false;
    // If tasks 1 and 2 finish before task 0, the prefix stays at 0 and then jumps to 3.
    while (finishedUpTo_ < finished_.size() && finished_[finishedUpTo_]) {
      ++finishedUpTo_;
      advanced = true;
    }
    if (advanced) taskFinished_.notify_all();
  }
}

bool OrderedPool::WaitUntilDone(size_t end, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (end > neededUpTo_) {
    neededUpTo_ = end;
    ExtendWindow();
  }
  return taskFinished_.wait_for(lock, timeout, [this, end] { return finishedUpTo_ >= end; });
}

void OrderedPool::Consumed(size_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  consumedUpTo_ = std::max(consumedUpTo_, end);
  ExtendWindow();
}

}  // namespace norv::fwpkg
