// Replacing files durably: new content is written to a temporary beside the
// target and renamed over it only once it is complete, so that every file is
// at any moment either wholly old or wholly new.
#ifndef NORV_UPGRADER_VALIDATOR_STAGING_H
#define NORV_UPGRADER_VALIDATOR_STAGING_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "validator/staging_journal.h"

namespace norv::upgrader::internal {

// The most new content a batch holds before it is committed, from the free
// space of the filesystem it is staged on: a quarter of it, at least 16 MiB
// and at most 256 MiB. The staged content needs room beside the old files
// until the commit; larger batches cost fewer syncs.
uint64_t BatchByteLimit(uint64_t freeBytes);

// Staged files are committed in batches, with one barrier per filesystem
// and batch: one sync of the filesystem makes all the batch's data durable
// (and the renames of the batch before it), then the files are renamed into
// place. The renames of the last batch are synced when the batch object
// goes (on the journal's filesystem by the journal's own sync when its
// session ends), before the journal drops its records. So every rename
// that reaches the disk finds its file's data there before it.
class StagingBatch {
 public:
  // The temporaries are named and recorded by `journal`, which must outlive
  // the batch.
  explicit StagingBatch(StagingJournal& journal) : journal_(journal) {}
  // Removes what was staged but never committed, and syncs the renames
  // that no later commit synced, except on the journal's filesystem.
  ~StagingBatch();
  StagingBatch(const StagingBatch&) = delete;
  StagingBatch& operator=(const StagingBatch&) = delete;

  // Creates a temporary for `target`, exclusively and under a name that no
  // file has and no other target of the batch has, and returns its
  // descriptor for writing, or -1 with errno set (EISDIR when the target is
  // a directory).
  int Begin(const std::string& target);
  // Gives the finished temporary the target's owner (when the target is a
  // regular file) and exactly `mode`, and adds it to the batch. False, with
  // the temporary removed, when that fails.
  bool Finish(unsigned mode, uint64_t bytes);
  // Removes the temporary being written.
  void Abandon();

  bool Empty() const { return entries_.empty(); }
  bool Full() const;
  // True when `target` may have been staged in the batch: always for one
  // that was, and, as the batch keeps only 64-bit digests of its targets,
  // with a chance of 2^-64 for one that was not (which costs no more than
  // an early commit or a name passed over).
  bool Holds(const std::string& target) const;

  // Makes the batch durable and moves every file into place. The result says,
  // in the order of staging, which targets now hold their new content; the
  // temporaries of the others are removed. The batch is empty afterwards.
  std::vector<bool> Commit();

 private:
  struct Entry {
    std::string target;
    std::string temporary;
    dev_t device = 0;
    int syncFd = -1;  // kept open for the first file of each filesystem
    bool failed = false;
  };
  // A filesystem that holds renames no sync has covered yet, and a
  // descriptor on it.
  struct Unsynced {
    dev_t device = 0;
    int fd = -1;
    std::string directory;  // named when its sync fails
  };
  struct Current {
    int fd = -1;
    std::string target;
    std::string temporary;
    bool replacesFile = false;
    uid_t owner = 0;
    gid_t group = 0;
  };

  void StartLimit(int fd);
  void SyncFilesystems();
  void KeepSyncDescriptors();
  void PlaceFiles();
  void SyncRenamesBeyond(dev_t journalDevice);

  StagingJournal& journal_;
  std::vector<Entry> entries_;
  std::unordered_set<uint64_t> targets_;  // digests of the targets, see Holds
  std::vector<Unsynced> unsynced_;
  Current current_;
  uint64_t bytes_ = 0;
  uint64_t byteLimit_ = 0;
};

}  // namespace norv::upgrader::internal

#endif
