// Runs numbered tasks on worker threads while one consumer takes their
// results in task order. The tasks that may start form a window that begins
// at the first unconsumed task and reaches as far as a budget allows, so
// the results waiting for the consumer stay bounded whatever the number of
// tasks. Within the window the heaviest task starts first: a large task
// begun late would keep one core busy long after the others have finished.
#ifndef NORV_FWPKG_ORDERED_POOL_H
#define NORV_FWPKG_ORDERED_POOL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace norv::fwpkg {

class OrderedPool {
 public:
  // `weights[i]` is what the result of task i holds until consumed, and
  // stands for the work it takes. `run(task, worker)` is called once for
  // each task, on the worker numbered `worker` (below `threads`), which
  // runs one task at a time, so per-worker scratch space needs no lock.
  using Run = std::function<void(size_t task, unsigned worker)>;
  OrderedPool(std::vector<uint64_t> weights, uint64_t budget, unsigned threads, Run run);
  // Stops starting tasks and waits for the running ones.
  ~OrderedPool();
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Waits until every task before `end` has finished, at most `timeout`:
  // false when the time ran out first. Tasks before `end` join the window
  // whatever the budget: the consumer needs them all before it can go on.
  bool WaitUntilDone(size_t end, std::chrono::milliseconds timeout);
  // The consumer is done with the results of the tasks before `end`.
  void Consumed(size_t end);

 private:
  // Heaviest first; of equal weights, the earliest.
  struct LaterOrLighter {
    bool operator()(const std::pair<uint64_t, size_t>& a,
                    const std::pair<uint64_t, size_t>& b) const {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    }
  };

  void ExtendWindow();
  void Work(unsigned worker);

  std::vector<uint64_t> prefixWeights_;  // prefixWeights_[i]: weight of tasks before i
  uint64_t budget_;
  Run run_;

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable taskFinished_;
  std::priority_queue<std::pair<uint64_t, size_t>, std::vector<std::pair<uint64_t, size_t>>,
                      LaterOrLighter>
      ready_;                // tasks in the window, not started yet
  std::vector<bool> finished_;
  size_t windowEnd_ = 0;     // every task before it has joined the window
  size_t started_ = 0;
  size_t finishedUpTo_ = 0;  // every task before it has finished
  size_t consumedUpTo_ = 0;
  size_t neededUpTo_ = 0;    // tasks the consumer waits for
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace norv::fwpkg

#endif
