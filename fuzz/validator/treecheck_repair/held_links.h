// The oracle of links where the database lists directories, judged apart
// from treecheck's own code: a link there that is no alias of a listed
// directory on the link's filesystem is held. After a run it must still be
// where it lay, with its target, and where each row at it or below it leads
// nothing may have appeared or changed, unless a row that no held link holds
// names that place too.
#ifndef NORV_FUZZ_VALIDATOR_TREECHECK_REPAIR_HELD_LINKS_H
#define NORV_FUZZ_VALIDATOR_TREECHECK_REPAIR_HELD_LINKS_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fuzz/validator/treecheck_repair/rows.h"

namespace norv::fuzz::treecheck {

class HeldLinks {
 public:
  // Before a run: finds the held links and notes what lies where their
  // rows lead.
  explicit HeldLinks(const std::vector<Row>& rows);

  bool Any() const { return !links_.empty(); }

  // After a run: reports a violation when anything held was touched.
  void Check(const std::string& when) const;

 private:
  struct Link {
    std::string path;   // as the rows name it
    std::string where;  // where it lies
    std::string target;
  };
  struct Place {
    std::string row;    // the held row's path
    std::string where;  // where it leads
    bool existed = false;
    struct stat before {};
  };

  std::vector<Link> links_;
  std::vector<Place> places_;
};

}  // namespace norv::fuzz::treecheck

#endif
