// Free-space accounting for the root filesystem: measures the free space on
// "/" and compares it with a required number of bytes.
#ifndef NORV_UPGRADER_CLEANUP_CLEANUP_BASE_H
#define NORV_UPGRADER_CLEANUP_CLEANUP_BASE_H

namespace norv::upgrader::cleanup {

class CleanupBase {
 public:
  explicit CleanupBase(unsigned int spaceRequired);
  virtual ~CleanupBase();

  virtual bool RequireCleanup(bool& needed);
  virtual bool PerformCleanup(bool& enough) = 0;

  unsigned int FreeSpace() const;
  unsigned int FreeSpaceRequired() const;
  bool EnoughFreeSpace() const;
  bool CalculateFreespace();

 private:
  unsigned int freeSpace;
  unsigned int spaceRequired;
};

}  // namespace norv::upgrader::cleanup

#endif
