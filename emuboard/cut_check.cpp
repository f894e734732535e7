/*
 * Compares a listing of a root filesystem with the states an upgrade may leave there and reports
 * each path that is in none of them. ExpectUpgrade first builds three maps: the old tree, the new
 * states and what the run removes again. CheckTree then walks the union of their paths and the
 * tree's, asks AllowedStates for the permitted states, and lets Classify name a mismatch or
 * CheckNewPath judge a path that no map knows. CheckAfterCut and CheckUpgraded differ in one flag,
 * which decides whether old states and staging files are still acceptable.
 */
#include "emuboard/cut_check.h"

#include <algorithm>
#include <set>

#include "e2e/treecheck/tree_state.h"
#include "upgradeFile/board_contract.h"
#include "upgradeFile/upgrade_file.h"
#include "utils/path_names.h"
#include "validator/staging_journal.h"

namespace norv::emuboard {

namespace state = treecheck_e2e::state;
using upgrader::paths::BaseNameOf;
using upgrader::paths::DirectoryOf;

namespace {

const char kMarker[] = "/etc/upgrade_started";  // touched by fwinstall, removed after the flash
const char kEmptySha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const size_t kIdLength = 32;

const PathState kAbsent{state::kAbsent, 0};

// Returns a reference into the tree or to the file-wide kAbsent, so no temporary is involved; it
// stays valid as long as the tree's entry does.
const PathState& StateIn(const TreeListing& tree, const std::string& path) {
  auto found = tree.find(path);
  return found == tree.end() ? kAbsent : found->second;
}

bool Has(const TreeListing& tree, const std::string& path) {
  return tree.count(path) != 0;
}

// "file:SHA1" of "file:SHA1:MODE" or "file:SHA1"; "" for another state.
std::string ContentOf(const std::string& fileState) {
  if (fileState.rfind("file:", 0) != 0) return "";
  // The search starts behind "file:", so it finds the colon before the mode. Without a mode it
  // finds none, and substr keeps the whole state.
  size_t end = fileState.find(':', 5);
  return fileState.substr(0, end);
}

// ".treecheck-ID-N" gives ID; "" for any other name.
std::string StagingId(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return "";
  size_t dash = prefix.size() + kIdLength;
  // At least one character must follow the second dash. With the 11 characters of ".treecheck-"
  // the dash stands at index 43, so the shortest name that passes has 45 characters.
  if (name.size() <= dash + 1 || name[dash] != '-') return "";
  std::string id = name.substr(prefix.size(), kIdLength);
  bool hex = std::all_of(id.begin(), id.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  bool number = std::all_of(name.begin() + static_cast<long>(dash) + 1, name.end(),
                            [](char c) { return c >= '0' && c <= '9'; });
  return hex && number ? id : "";
}

bool IsJournalRecord(const std::string& path, const TreeListing& tree) {
  // The state is compared by its beginning, because the directory that the record names follows
  // the fixed part of the link target.
  return DirectoryOf(path) == upgrader::internal::JournalDirectory() &&
         !StagingId(BaseNameOf(path), upgrader::internal::kRecordPrefix).empty() &&
         StateIn(tree, path).state.rfind(state::Link(upgrader::internal::kRecordTarget), 0) == 0;
}

// A temporary of treecheck's in a directory that a journal record of its
// session names: the next run removes it.
bool IsRecordedTemporary(const std::string& path, const TreeListing& tree) {
  std::string id = StagingId(BaseNameOf(path), upgrader::internal::kStagingPrefix);
  if (id.empty()) return false;
  std::string record = state::Link(upgrader::internal::kRecordTarget + DirectoryOf(path));
  std::string recordStem = upgrader::internal::JournalDirectory();
  // The journal directory may be the root, which already ends in a slash; a doubled slash would
  // match no key of the tree.
  if (recordStem.back() != '/') recordStem += "/";
  recordStem += upgrader::internal::kRecordPrefix + id + "-";
  // The map is sorted, so the records of one session stand together from the lower bound on, and
  // the first key without the stem ends the search. For "/etc/.treecheck-ID-3" one of them must
  // link to exactly "/etc" after the fixed part; a session may have records for other directories.
  for (auto it = tree.lower_bound(recordStem); it != tree.end(); ++it) {
    if (it->first.compare(0, recordStem.size(), recordStem) != 0) break;
    if (it->second.state == record) return true;
  }
  return false;
}

// fwinstall's temporary for a target it replaces: the next run removes it
// before it writes the target again.
bool IsReplacementTemporary(const std::string& path) {
  for (const upgradeFile::ExtractionTarget& target : upgradeFile::kExtractionTargets) {
    if (target.write == upgradeFile::TargetWrite::kReplace &&
        upgradeFile::ReplacementStagingPath(target.path) == path) {
      return true;
    }
  }
  return false;
}

// Goes by the name alone, so it serves to label a finding and not to excuse a path.
bool LooksStaged(const std::string& path) {
  std::string name = BaseNameOf(path);
  return name.rfind(upgrader::internal::kStagingPrefix, 0) == 0 ||
         name.rfind(upgradeFile::kReplacementPrefix, 0) == 0;
}

// The permission bits of a row's mode, as the listings hold them.
unsigned PermissionBits(int64_t perm) {
  // Drops the file type and the setuid, setgid and sticky bits: 0100644 becomes 0644, which the
  // states spell in decimal as 420.
  return static_cast<unsigned>(perm) & 0777;
}

// The state each row of a database gives its path.
TreeListing RowStates(const validatortest::DatabaseRows& rows) {
  TreeListing states;
  // Assignment lets a later row replace an earlier one for the same path, and links come after
  // files and directories. Only files carry a size, which Classify needs.
  for (const auto& row : rows.dirs) states[row.path] = {state::Directory(PermissionBits(row.perm)), 0};
  for (const auto& row : rows.files) {
    states[row.path] = {state::File(row.sha1sum, PermissionBits(row.perm)),
                        static_cast<uint64_t>(row.size)};
  }
  for (const auto& row : rows.links) states[row.path] = {state::Link(row.target), 0};
  return states;
}

bool MatchesAny(const std::vector<PathState>& allowed, const PathState& current) {
  return std::any_of(allowed.begin(), allowed.end(), [&current](const PathState& state) {
    // The allowed state goes first: one without a mode accepts any permission bits. Sizes take no
    // part in the match.
    return state::Matches(state.state, current.state);
  });
}

// Why an owned path is in none of its allowed states.
Finding Classify(const std::string& path, const std::vector<PathState>& allowed,
                 const PathState& current) {
  std::string detail = "is " + current.state + ", may be";
  for (const PathState& state : allowed) detail += " " + state.state;
  // The order of these tests decides the kind: absence first, then a current state that is no
  // file, then known content with other bits, and size last.
  if (current.state == state::kAbsent) return {"missing", path, detail};
  std::string content = ContentOf(current.state);
  if (content.empty()) return {"wrong", path, detail};
  uint64_t longest = 0;
  bool fileExpected = false;
  for (const PathState& state : allowed) {
    // Absent, directory and link states have no content to compare. If the path allows nothing
    // else, a file there is "wrong" whatever its size.
    if (ContentOf(state.state).empty()) continue;
    fileExpected = true;
    if (ContentOf(state.state) == content) return {"mode", path, detail};
    longest = std::max(longest, state.size);
  }
  if (!fileExpected) return {"wrong", path, detail};
  detail += " (" + std::to_string(current.size) + " bytes)";
  // Zero is tested before the length, or an empty file would be called short. With 40 old and 60
  // new bytes, unknown content of 30 or 50 bytes is "short" and of 60 bytes "mixed".
  if (current.size == 0) return {"empty", path, detail};
  if (current.size < longest) return {"short", path, detail};
  return {"mixed", path, detail};
}

std::set<std::string> AllPaths(const CutExpectations& expected, const TreeListing& tree) {
  std::set<std::string> paths;
  for (const TreeListing* listing : {&expected.old, &expected.updated, &expected.transient, &tree}) {
    // The set removes duplicates and puts the paths in order, which is also the order of the
    // findings.
    for (const auto& [path, _] : *listing) paths.insert(path);
  }
  return paths;
}

// A path that neither the old firmware nor the upgrade has.
void CheckNewPath(const std::string& path, const TreeListing& tree, bool mayLeaveStaging,
                  std::vector<Finding>& findings) {
  bool removedLater = IsJournalRecord(path, tree) || IsRecordedTemporary(path, tree) ||
                      IsReplacementTemporary(path);
  if (mayLeaveStaging && removedLater) return;
  // The || binds before the ?:, so either test makes a leftover. After a cut this is reached by a
  // staging name without a matching record; after the upgrade recorded ones come here too.
  std::string kind = removedLater || LooksStaged(path) ? "leftover" : "written";
  findings.push_back({kind, path, "is " + StateIn(tree, path).state});
}

// The states a path may be in: after a cut its old one and, where the
// upgrade owns it, its new one (or, for what the run removes again, that
// one); after the upgrade only the new one, or its old one where the
// upgrade owns none. None for a path neither the old firmware nor the
// upgrade has.
std::vector<PathState> AllowedStates(const CutExpectations& expected, const std::string& path,
                                     bool afterCut) {
  bool updated = Has(expected.updated, path), transient = Has(expected.transient, path);
  bool old = Has(expected.old, path);
  if (!afterCut) {
    if (updated) return {expected.updated.at(path)};
    if (transient) return {kAbsent};
    if (old) return {expected.old.at(path)};
    return {};
  }
  if (!updated && !transient && !old) return {};
  // A path the old tree lacks gets kAbsent here, so a directory that the upgrade adds may still be
  // missing after a cut.
  std::vector<PathState> allowed{StateIn(expected.old, path)};
  if (updated) allowed.push_back(expected.updated.at(path));
  if (transient) allowed.push_back(expected.transient.at(path));
  return allowed;
}

std::vector<Finding> CheckTree(const CutExpectations& expected, const TreeListing& tree,
                               bool afterCut, size_t& checked) {
  std::vector<Finding> findings;
  checked = 0;
  for (const std::string& path : AllPaths(expected, tree)) {
    ++checked;
    std::vector<PathState> allowed = AllowedStates(expected, path, afterCut);
    if (allowed.empty()) {
      // An empty list means that no expectation names the path, not that nothing is permitted.
      CheckNewPath(path, tree, afterCut, findings);
      continue;
    }
    const PathState& current = StateIn(tree, path);
    if (MatchesAny(allowed, current)) continue;
    Finding finding = Classify(path, allowed, current);
    // For a path the upgrade does not own, any difference counts as an outside write, even a
    // deletion that Classify calls "missing".
    if (!Has(expected.updated, path) && !Has(expected.transient, path)) finding.kind = "written";
    findings.push_back(finding);
  }
  return findings;
}

}  // namespace

CutExpectations ExpectUpgrade(const TreeListing& old, const validatortest::DatabaseRows& updated,
                              const PathState& sqlite) {
  CutExpectations expected;
  expected.old = old;
  expected.updated = RowStates(updated);
  const std::string library = upgradeFile::kSqliteLibraryPath;
  // Set after the database rows, so that the package's library and its two links win over rows for
  // the same paths.
  expected.updated[library] = sqlite;
  for (const char* name : {"/usr/lib/libsqlite3.so", "/usr/lib/libsqlite3.so.0"}) {
    expected.updated[name] = {state::Link(BaseNameOf(library)), 0};
  }
  expected.transient[kMarker] = {state::FileContent(kEmptySha1), 0};
  return expected;
}

std::vector<Finding> RowsNotHeld(const validatortest::DatabaseRows& rows, const TreeListing& tree) {
  std::vector<Finding> findings;
  // Walks the rows and not the tree, so extra paths in the tree are ignored and a missing one is
  // reported as "wrong".
  for (const auto& [path, wanted] : RowStates(rows)) {
    const PathState& current = StateIn(tree, path);
    if (!state::Matches(wanted.state, current.state)) {
      findings.push_back({"wrong", path, "is " + current.state + ", the row says " + wanted.state});
    }
  }
  return findings;
}

std::vector<Finding> CheckAfterCut(const CutExpectations& expected, const TreeListing& tree,
                                   size_t& checked) {
  return CheckTree(expected, tree, true, checked);
}

std::vector<Finding> CheckUpgraded(const CutExpectations& expected, const TreeListing& tree,
                                   size_t& checked) {
  return CheckTree(expected, tree, false, checked);
}

}  // namespace norv::emuboard
