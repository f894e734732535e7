// Runs numbered tasks on worker threads while one consumer takes their
// results in task order. Workers start tasks in order, and only as far
// ahead of the consumer as a budget allows, so the results waiting for the
// consumer stay bounded whatever the number of tasks.
#ifndef NORV_FWPKG_ORDERED_POOL_H
#define NORV_FWPKG_ORDERED_POOL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace norv::fwpkg {

class OrderedPool {
 public:
  // `weights[i]` is what the result of task i holds until consumed; tasks
  // are started while the weight of the started, unconsumed ones stays
  // within `budget`. `run(task, worker)` is called once for each task, on
  // the worker numbered `worker` (below `threads`), which runs one task at a
  // time, so per-worker scratch space needs no lock.
  using Run = std::function<void(size_t task, unsigned worker)>;
  OrderedPool(std::vector<uint64_t> weights, uint64_t budget, unsigned threads, Run run);
  // Stops starting tasks and waits for the running ones.
  ~OrderedPool();
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Waits until every task before `end` has finished, at most `timeout`:
  // false when the time ran out first. Tasks before `end` may start beyond
  // the budget: the consumer needs them all before it can consume any.
  bool WaitUntilDone(size_t end, std::chrono::milliseconds timeout);
  // The consumer is done with the results of the tasks before `end`.
  void Consumed(size_t end);

 private:
  bool MayStart(size_t task) const;
  void Work(unsigned worker);

  std::vector<uint64_t> prefixWeights_;  // prefixWeights_[i]: weight of tasks before i
  uint64_t budget_;
  Run run_;

  mutable std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable taskFinished_;
  std::vector<bool> finished_;
  size_t next_ = 0;          // the next task to start
  size_t finishedUpTo_ = 0;  // every task before it has finished
  size_t consumedUpTo_ = 0;
  size_t neededUpTo_ = 0;    // tasks the consumer waits for
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace norv::fwpkg

#endif
