// Test-only: what the emulated board brings back from its power cuts
// (guest/power-cut.sh): the listings of its root filesystem and the kernel's
// trace of the header writes that UBI's power-cut emulation counts and of
// the messages that fwinstall and treecheck sent to the system log.
#ifndef NORV_EMUBOARD_CUT_RECORDS_H
#define NORV_EMUBOARD_CUT_RECORDS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norv::emuboard {

// What one path is (e2e/treecheck/tree_state.h: "file:SHA1:MODE",
// "dir:MODE", "link:TARGET", "other") and, for a file, its size.
struct PathState {
  std::string state;
  uint64_t size = 0;
  bool operator==(const PathState& other) const {
    return state == other.state && size == other.size;
  }
};
// Every path of a tree, "/" for its top.
using TreeListing = std::map<std::string, PathState>;

// Reads a listing that the board wrote: its sections "sha1" (sha1sum's
// lines), "stat" ("TYPE|MODE|SIZE|PATH", MODE in octal) and "links"
// ("PATH<TAB>TARGET"), paths relative to the root ("./etc"). False, with
// `error`, for a file that cannot be read or a line of another form.
bool ReadTreeListing(const std::string& path, TreeListing& tree, std::string& error);

// The same for a tree on the host, below `root`.
bool ListHostTree(const std::string& root, TreeListing& tree, std::string& error);

enum class TraceEvent { kHeaderWrite, kLogMessage, kFlash };

// The events of the trace buffer's text (kprobe events named ec_header and
// vid_header, log_message, flash_write and flash_ioctl), in order; other
// lines are passed over.
std::vector<TraceEvent> ReadTrace(const std::string& path);

}  // namespace norv::emuboard

#endif
