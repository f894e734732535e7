// Erasing repaired items from a work list during one pass over it.
#ifndef NORV_UPGRADER_VALIDATOR_WORK_LIST_H
#define NORV_UPGRADER_VALIDATOR_WORK_LIST_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace norv::upgrader::internal {

// A pass marks the items it repaired; when the pass ends, on whatever path,
// the marked items leave the list and the others keep their order. The
// result is that of erasing each item in place at the moment it was
// repaired, in one linear sweep instead of one shift of the tail per item.
class WorkListPass {
 public:
  explicit WorkListPass(std::vector<std::string>& list)
      : list_(list), repaired_(list.size(), false) {}
  ~WorkListPass() { Sweep(); }
  WorkListPass(const WorkListPass&) = delete;
  WorkListPass& operator=(const WorkListPass&) = delete;

  size_t Size() const { return repaired_.size(); }
  const std::string& Item(size_t index) const { return list_[index]; }
  void MarkRepaired(size_t index) { repaired_[index] = true; }

 private:
  void Sweep() {
    size_t kept = 0;
    for (size_t index = 0; index < repaired_.size(); ++index) {
      if (repaired_[index]) continue;
      if (kept != index) list_[kept] = std::move(list_[index]);
      ++kept;
    }
    list_.resize(kept);
  }

  std::vector<std::string>& list_;
  std::vector<bool> repaired_;
};

}  // namespace norv::upgrader::internal

#endif
