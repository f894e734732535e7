/*
 * Keeps the last free-space figure measured on "/" and compares it with a fixed requirement; the
 * figure is 0 until CalculateFreespace has succeeded once, so measure before relying on
 * EnoughFreeSpace.
 */
#include "cleanup/cleanup_base.h"

#include <unistd.h>

#include "utils/free_space.h"

namespace norv::upgrader::cleanup {

CleanupBase::CleanupBase(unsigned int spaceRequired)
    : freeSpace(0), spaceRequired(spaceRequired) {}

CleanupBase::~CleanupBase() = default;

unsigned int CleanupBase::FreeSpace() const {
  return freeSpace;
}

unsigned int CleanupBase::FreeSpaceRequired() const {
  return spaceRequired;
}

bool CleanupBase::EnoughFreeSpace() const {
  return freeSpace >= spaceRequired;
}

// A failed measurement keeps the last stored value.
bool CleanupBase::CalculateFreespace() {
  sync();
  return upgrader::utils::MountFreeSpace("/", freeSpace);
}

bool CleanupBase::RequireCleanup(bool& needed) {
  // A failed measurement leaves needed as the caller set it.
  if (!CalculateFreespace()) return false;
  needed = freeSpace < spaceRequired;
  return true;
}

}  // namespace norv::upgrader::cleanup
