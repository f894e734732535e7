#include "validator/directory_links.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "utils/links.h"
#include "utils/path_names.h"
#include "validator/database_schema.h"
#include "validator/sql_text.h"

namespace norv::upgrader::internal {

namespace {

// Every absolute path of dirs, folded, shortest first.
bool ListedDirectories(sqlite3* database, std::vector<std::string>* listed) {
  using Row = fsdb::DirectoryRows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database, fsdb::Select(Row::kList).c_str(), -1, &statement, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    if (AbsolutePathColumn(statement, Row::kPath)) {
      listed->push_back(FoldedPath(ColumnText(statement, Row::kPath)));
    }
  }
  sqlite3_finalize(statement);
  // A listing that stops early would leave the links after it unheld.
  if (result != SQLITE_DONE) return false;
  std::sort(listed->begin(), listed->end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  listed->erase(std::unique(listed->begin(), listed->end()), listed->end());
  return true;
}

// True when the link at `path` is an alias of a listed directory; otherwise
// `held` says why not.
bool IsAlias(const std::string& path, const std::unordered_set<std::string>& listed,
             HeldLink* held) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  struct stat target;
  if (real == nullptr || stat(real.get(), &target) != 0) {
    held->fault = LinkFault::kUnresolved;
    return false;
  }
  held->resolved = real.get();
  // The directory that holds the link tells its filesystem: on an overlay
  // only directories report the overlay's own device.
  struct stat holder;
  if (!S_ISDIR(target.st_mode)) {
    held->fault = LinkFault::kNotADirectory;
  } else if (stat(paths::DirectoryOf(path).c_str(), &holder) != 0 ||
             holder.st_dev != target.st_dev) {
    held->fault = LinkFault::kOtherFilesystem;
  } else if (listed.count(held->resolved) == 0) {
    held->fault = LinkFault::kNotListed;
  } else {
    return true;
  }
  return false;
}

// Where the entry `path` names stands: the real directory that holds it and
// its name, without following the entry itself. Empty when there is none.
std::string Location(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(paths::DirectoryOf(path).c_str(), nullptr),
                                              &free);
  if (real == nullptr) return std::string();
  std::string location = real.get();
  if (location != "/") location += '/';
  return location + path.substr(path.rfind('/') + 1);
}

// The kernel's own bound (ELOOP beyond it).
constexpr int kMostLinksOnAWay = 40;

// The names of `path` pushed so that the first one is walked next.
void PushNames(const std::string& path, std::vector<std::string>* names) {
  const size_t first = names->size();
  size_t at = 0;
  while (at < path.size()) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view name(path.data() + at, end - at);
    if (!name.empty() && name != ".") names->emplace_back(name);
    at = end + 1;
  }
  std::reverse(names->begin() + static_cast<std::ptrdiff_t>(first), names->end());
}

// Walks `path` one name at a time from the root, as the kernel does: a link
// on the way is followed by its own text, one name at a time too. `stop` is
// asked at every name met, by where it stands (a real directory and the
// name), and ends the walk with true; `link` is told each link before it is
// followed. The last name is followed only with `followLast`. False when
// the walk ends, at a name that is missing or no directory, or at the end.
template <typename Stop, typename Link>
bool WalkWay(const std::string& path, bool followLast, Stop stop, Link link) {
  std::vector<std::string> names;  // still to walk, the next one last
  PushNames(path, &names);
  std::string resolved;  // real; "" stands for the root
  for (int links = 0; !names.empty();) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == "..") {
      resolved.resize(resolved.empty() ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string candidate = resolved + '/' + name;
    if (stop(candidate)) return true;
    if (names.empty() && !followLast) return false;
    struct stat st;
    std::string target;
    if (lstat(candidate.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      resolved = candidate;
    } else if (!S_ISLNK(st.st_mode) || ++links > kMostLinksOnAWay ||
               !utils::ReadLinkTarget(candidate, target) || target.empty()) {
      return false;
    } else {
      link(candidate);
      if (target[0] == '/') resolved.clear();
      PushNames(target, &names);
    }
  }
  return false;
}

}  // namespace

std::string FoldedPath(const std::string& path) {
  std::string folded;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view part(path.data() + at, end - at);
    if (!part.empty() && part != ".") {
      folded += '/';
      folded.append(part);
    }
    at = end + 1;
  }
  return folded.empty() ? "/" : folded;
}

bool DirectoryLinks::Find(sqlite3* database) {
  held_.clear();
  heldPaths_.clear();
  heldLocations_.clear();
  neededLinks_.clear();
  std::vector<std::string> listed;
  if (!ListedDirectories(database, &listed)) return false;
  for (const std::string& path : listed) AddLinksOnTheWay(path);
  const std::unordered_set<std::string> listedSet(listed.begin(), listed.end());
  for (const std::string& path : listed) {
    struct stat st;
    if (Holds(path) || lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    HeldLink link;
    link.path = path;
    if (IsAlias(path, listedSet, &link)) continue;
    heldPaths_.insert(path);
    heldLocations_.insert(Location(path));
    held_.push_back(std::move(link));
  }
  return true;
}

bool DirectoryLinks::Holds(const std::string& path) const {
  if (heldPaths_.empty()) return false;
  const std::string folded = FoldedPath(path);
  for (size_t slash = folded.find('/', 1); slash != std::string::npos;
       slash = folded.find('/', slash + 1)) {
    if (heldPaths_.count(folded.substr(0, slash)) != 0) return true;
  }
  return heldPaths_.count(folded) != 0 || Reaches(folded);
}

bool DirectoryLinks::StandsForListedDirectories(const std::string& path) const {
  struct stat st;
  return !neededLinks_.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
         stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         neededLinks_.count(Location(FoldedPath(path))) != 0;
}

// Notes every link on the way to the listed directory, the last name
// included, by where it stands.
void DirectoryLinks::AddLinksOnTheWay(const std::string& folded) {
  WalkWay(folded, true, [](const std::string&) { return false; },
          [this](const std::string& link) { neededLinks_.insert(link); });
}

// A held link is met wherever the way leads through it (/etc/modules ->
// ../lib/modules, with /lib/modules held), before it would be followed.
// The last name is not followed.
bool DirectoryLinks::Reaches(const std::string& folded) const {
  return WalkWay(folded, false,
                 [this](const std::string& candidate) { return heldLocations_.count(candidate) != 0; },
                 [](const std::string&) {});
}

}  // namespace norv::upgrader::internal
