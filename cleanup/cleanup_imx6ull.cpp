#include "cleanup/cleanup_imx6ull.h"

#include <unistd.h>

#include "cleanup/unused_static_files.h"
#include "utils/print_line.h"

namespace norv::upgrader::cleanup {

namespace {

// A missing file or any other failure is no reason to stop.
void ClearUnusedStaticFiles() {
  for (const char* path : kUnusedStaticFiles) unlink(path);
}

// Later stages have nothing to delete yet; they only measure again.
void ClearNothing() {}

struct Stage {
  const char* announcement;
  const char* closing;
  void (*clear)();
};

const Stage kStages[] = {
    {"Clearing unused static files", "Enough space created after clearing static files",
     ClearUnusedStaticFiles},
    {"Clearing unused kernel modules", "Enough space created after clearing kernel modules",
     ClearNothing},
    {"Clearing logs files", "Enough space created after clearing old logs", ClearNothing},
    {"Clearing extra files", "Enough space created after clearing extra files", ClearNothing},
};

}  // namespace

CleanupIMX6ULL::CleanupIMX6ULL(unsigned int spaceRequired) : CleanupBase(spaceRequired) {}

CleanupIMX6ULL::~CleanupIMX6ULL() = default;

// Measurement failures are not looked at: each test uses the last value
// stored, and the outcome is only the enough flag.
bool CleanupIMX6ULL::PerformCleanup(bool& enough) {
  CalculateFreespace();
  const char* closing = nullptr;
  if (EnoughFreeSpace()) closing = "Enough space existed without needing to clear files";
  for (const Stage& stage : kStages) {
    if (closing != nullptr) break;
    upgrader::utils::PrintLine(stage.announcement);
    stage.clear();
    CalculateFreespace();
    if (EnoughFreeSpace()) closing = stage.closing;
  }
  if (closing == nullptr) return true;
  upgrader::utils::PrintLine(closing);
  upgrader::utils::PrintLine("FreeSpace: ", FreeSpace());
  upgrader::utils::PrintLine("Required: ", FreeSpaceRequired());
  enough = true;
  sync();
  return true;
}

}  // namespace norv::upgrader::cleanup
