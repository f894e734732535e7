// Boards run side by side: most of a run waits (fwinstall's sleep, the
// board's set-up), so tests of many points run several boards at once.
#ifndef E2E_SUPPORT_BOARD_BATCHES_H
#define E2E_SUPPORT_BOARD_BATCHES_H

#include <cstddef>
#include <future>
#include <vector>

#include "boardsim/board_run.h"

namespace norv::e2e {

// What `observe` makes of each board's spec, in the order of `specs`, with at
// most `concurrency` boards running at a time.
template <typename Observe>
auto ObserveBoards(const std::vector<boardsim::BoardSpec>& specs, size_t concurrency, Observe observe)
    -> std::vector<decltype(observe(specs.front()))> {
  using Outcome = decltype(observe(specs.front()));
  std::vector<Outcome> outcomes(specs.size());
  for (size_t first = 0; first < specs.size(); first += concurrency) {
    std::vector<std::future<Outcome>> running;
    for (size_t i = first; i < specs.size() && i < first + concurrency; ++i) {
      running.push_back(std::async(std::launch::async, observe, specs[i]));
    }
    for (size_t i = 0; i < running.size(); ++i) outcomes[first + i] = running[i].get();
  }
  return outcomes;
}

}  // namespace norv::e2e

#endif
