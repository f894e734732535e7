// The ordered pool: every task runs once, the consumer sees them finished
// in order, the budget bounds how far the workers run ahead, and a task
// heavier than the budget still runs when the consumer needs it.
#include "fwpkg/ordered_pool.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fwpkg/fwpkg_test_support.h"

namespace norv::fwpkg {
namespace {

using std::chrono::milliseconds;
using testing::kPatience;
using testing::WaitUntil;

// Whether thread `tid` of this process is asleep, as one blocked in a join.
bool Asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The state follows the thread's name, which is in parentheses and may
  // hold blanks and parentheses of its own.
  size_t nameEnd = stat.rfind(')');
  return nameEnd != std::string::npos && stat.compare(nameEnd, 3, ") S") == 0;
}

TEST(OrderedPoolTest, EveryTaskRunsOnceAndIsDoneWhenWaitedFor) {
  for (unsigned threads : {1u, 3u, 16u}) {
    const size_t count = 500;
    std::vector<std::atomic<int>> runs(count);
    std::vector<int> results(count, 0);
    std::atomic<bool> workerOutOfRange{false};
    {
      OrderedPool pool(std::vector<uint64_t>(count, 1), 1000, threads,
                       [&](size_t task, unsigned worker) {
                         if (worker >= threads) workerOutOfRange = true;
                         ++runs[task];
                         results[task] = static_cast<int>(task) * 2;
                       });
      for (size_t end = 1; end <= count; ++end) {
        ASSERT_TRUE(pool.WaitUntilDone(end, kPatience)) << threads << " threads, task " << end - 1;
        EXPECT_EQ(results[end - 1], static_cast<int>(end - 1) * 2);
        pool.Consumed(end);
      }
    }
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_FALSE(workerOutOfRange);
  }
}

TEST(OrderedPoolTest, WorkersStayWithinTheBudgetOfUnconsumedResults) {
  const size_t count = 200;
  std::mutex mutex;
  size_t ran = 0;
  size_t consumed = 0;
  size_t furthestAhead = 0;
  OrderedPool pool(std::vector<uint64_t>(count, 10), 50, 8, [&](size_t task, unsigned) {
    std::lock_guard<std::mutex> lock(mutex);
    ++ran;
    furthestAhead = std::max(furthestAhead, task + 1 - consumed);
  });
  // Five tasks of weight 10 fit a budget of 50: the workers run that far
  // ahead before the consumer has asked for anything.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran >= 5;
  }));
  for (size_t end = 1; end <= count; ++end) {
    ASSERT_TRUE(pool.WaitUntilDone(end, kPatience)) << "task " << end - 1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      consumed = end;
    }
    pool.Consumed(end);
  }
  EXPECT_EQ(furthestAhead, 5u);
}

TEST(OrderedPoolTest, HeaviestTasksOfTheWindowStartFirst) {
  std::vector<size_t> order;
  {
    // One worker: the tasks run one after the other in the order chosen.
    OrderedPool pool({1, 5, 1, 9, 5, 1000}, 100, 1,
                     [&](size_t task, unsigned) { order.push_back(task); });
    ASSERT_TRUE(pool.WaitUntilDone(5, kPatience));
    // Task 5 lies beyond the budget until the others are consumed.
    EXPECT_EQ(order, (std::vector<size_t>{3, 1, 4, 0, 2}));
    pool.Consumed(5);
    EXPECT_TRUE(pool.WaitUntilDone(6, kPatience));
  }
  EXPECT_EQ(order.back(), 5u);
}

TEST(OrderedPoolTest, TasksHeavierThanTheBudgetRunWhenNeeded) {
  std::atomic<int> ran{0};
  OrderedPool pool({100, 100, 100, 1}, 10, 2, [&](size_t, unsigned) { ++ran; });
  // All four are needed before anything is consumed: a budget that held
  // them back would never let the consumer finish.
  EXPECT_TRUE(pool.WaitUntilDone(4, kPatience));
  EXPECT_EQ(ran.load(), 4);
}

TEST(OrderedPoolTest, DestroyingItStartsNoFurtherTasks) {
  const pid_t destroyer = static_cast<pid_t>(syscall(SYS_gettid));
  std::atomic<int> started{0};
  std::atomic<bool> destroying{false};
  std::atomic<bool> release{false};
  bool sawTheJoin = false;
  std::thread releaser;
  {
    OrderedPool pool(std::vector<uint64_t>(1000, 1), 1000000, 2, [&](size_t, unsigned) {
      ++started;
      while (!release) std::this_thread::yield();
    });
    EXPECT_TRUE(WaitUntil([&] { return started == 2; }));
    // The two running tasks end only once the destructor has stopped the
    // pool: it does so before it joins the workers, where this thread
    // sleeps for the first time after `destroying`.
    releaser = std::thread([&] {
      sawTheJoin = WaitUntil([&] { return destroying && Asleep(destroyer); });
      release = true;
    });
    destroying = true;
  }
  releaser.join();
  EXPECT_TRUE(sawTheJoin) << "the destructor never waited for the running tasks";
  EXPECT_EQ(started.load(), 2);
}

TEST(OrderedPoolTest, NoTasksNeedNoWorkers) {
  OrderedPool empty({}, 0, 4, [](size_t, unsigned) { ADD_FAILURE(); });
  EXPECT_TRUE(empty.WaitUntilDone(0, milliseconds(0)));
}

}  // namespace
}  // namespace norv::fwpkg
