// The staged space cleanup of the i.MX6ULL board.
#ifndef NORV_UPGRADER_CLEANUP_CLEANUP_IMX6ULL_H
#define NORV_UPGRADER_CLEANUP_CLEANUP_IMX6ULL_H

#include "cleanup/cleanup_base.h"

namespace norv::upgrader::cleanup {

class CleanupIMX6ULL : public CleanupBase {
 public:
  explicit CleanupIMX6ULL(unsigned int spaceRequired);
  ~CleanupIMX6ULL() override;

  bool PerformCleanup(bool& enough) override;
};

}  // namespace norv::upgrader::cleanup

#endif
