// The journal of pending temporaries. A temporary is named after a random
// session id (".treecheck-ID-N" beside its target), and before the first one
// appears in a directory the journal durably records that the session may
// leave temporaries there. A run that is interrupted leaves its journal, so
// the next run knows exactly which names are its leftovers: a name that
// merely looks like a temporary is never taken for one.
//
// Each record is a symbolic link in the journal directory,
// ".treecheck-journal-ID-K", whose target is "treecheck staging:" and the
// directory: a link is created whole or not at all, so an interrupted run
// never leaves half a record.
#ifndef NORV_UPGRADER_VALIDATOR_STAGING_JOURNAL_H
#define NORV_UPGRADER_VALIDATOR_STAGING_JOURNAL_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace norv::upgrader::internal {

// Where the journal lives: "/", on the root filesystem that holds the tree.
// Tests point it at a scratch directory. Returns the previous one.
const std::string& JournalDirectory();
std::string SetJournalDirectory(const std::string& directory);

extern const char kStagingPrefix[];  // ".treecheck-", of every staging name
extern const char kRecordPrefix[];   // ".treecheck-journal-", of every record
extern const char kRecordTarget[];   // "treecheck staging:", before the directory

// One session: the temporaries of one repair loop. Nothing is written until
// the first temporary is asked for; when the session ends, every temporary
// it handed out must be gone (renamed into place or removed), and the
// journal records go after a sync of the filesystem. When that sync fails
// the records stay, so that the next run removes whatever temporaries the
// disk still holds.
class StagingJournal {
 public:
  StagingJournal() = default;
  ~StagingJournal();
  StagingJournal(const StagingJournal&) = delete;
  StagingJournal& operator=(const StagingJournal&) = delete;

  // Records the directories the session will stage into, all with one sync,
  // so that asking for their temporaries later costs no further sync.
  // False, with errno, when the records cannot be made durable; the
  // directories then count as unrecorded, and a temporary asked for later
  // records its directory again.
  bool Expect(const std::vector<std::string>& directories);

  // A fresh name for a temporary beside `target`, recorded durably before it
  // is returned; "" with errno set when it cannot be recorded. The name is
  // new to this session; whether it is free on disk the caller learns by
  // creating it exclusively.
  std::string TemporaryFor(const std::string& target);

  // Creates a temporary beside `target` with `create`, which must create the
  // name exclusively and fail with EEXIST when it is taken; taken names are
  // passed over. Returns the name, or "" with errno set.
  std::string CreateTemporary(const std::string& target,
                              const std::function<bool(const std::string& name)>& create);

  // Ends the session (the destructor does so too). False when its records
  // stay behind: the sync before their removal or a removal failed, each
  // printed as "Unable to sync \"DIR\": Error N" or "Unable to remove
  // \"PATH\": Error N".
  bool End();

 private:
  bool Start();

  std::string id_;
  int directoryFd_ = -1;
  std::set<std::string> recorded_;
  std::vector<std::string> records_;  // names in the journal directory
  uint64_t handedOut_ = 0;
};

// Removes what interrupted runs left behind: every temporary that a
// journal left in the journal directory names, then that journal. Nothing
// else is touched. Removals that fail are printed ("Unable to remove \"PATH\":
// Error N"), as is a directory whose removals cannot be synced ("Unable to
// sync \"DIR\": Error N"), and their journal is kept for a later run.
void RemoveStagingLeftovers();

}  // namespace norv::upgrader::internal

#endif
