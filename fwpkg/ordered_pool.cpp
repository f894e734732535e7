#include "ordered_pool.h"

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

bool OrderedPool::MayStart(size_t task) const {
  if (task < neededUpTo_ || task == consumedUpTo_) return true;
  return prefixWeights_[task + 1] - prefixWeights_[consumedUpTo_] <= budget_;
}

void OrderedPool::Work(unsigned worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    workAvailable_.wait(lock, [this] {
      return stopping_ || next_ == finished_.size() || MayStart(next_);
    });
    if (stopping_ || next_ == finished_.size()) return;
    size_t task = next_++;
    lock.unlock();
    run_(task, worker);
    lock.lock();
    finished_[task] = true;
    bool advanced = false;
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
    workAvailable_.notify_all();
  }
  return taskFinished_.wait_for(lock, timeout, [this, end] { return finishedUpTo_ >= end; });
}

void OrderedPool::Consumed(size_t end) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    consumedUpTo_ = std::max(consumedUpTo_, end);
  }
  workAvailable_.notify_all();
}

}  // namespace norv::fwpkg
