/*
 * Brings the board's listings and trees on the host into the same map from board path to state, so
 * that the two can be compared, and reduces a kernel trace to its events. A listing is read in two
 * passes: ReadSections collects the whole file, then StateOf joins each stat line with the digest
 * or link target of the same path, so the order of the sections does not matter. A host tree is
 * walked recursively instead, with digests and targets taken from the files themselves.
 */
#include "emuboard/cut_records.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "e2e/treecheck/tree_state.h"
#include "validator/file_hash.h"

namespace norv::emuboard {

namespace state = treecheck_e2e::state;

namespace {

// "./etc" as the board's "/etc"; "." as "/".
std::string BoardPath(const std::string& listed) {
  if (listed == ".") return "/";
  if (listed.compare(0, 2, "./") == 0) return listed.substr(1);
  return listed;
}

// The whole text must be a number in the given base: "755" in base 8 gives 493, "75x" fails. An
// empty text is refused first because strtoull would stop at its end as if all had been read, and
// errno is cleared because success leaves an old value in it.
bool ParseNumber(const std::string& text, int base, uint64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

struct Sections {
  std::map<std::string, std::string> digests;
  std::map<std::string, std::string> targets;
  std::vector<std::string> statLines;
};

bool ReadSections(const std::string& path, Sections& sections, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line == "sha1" || line == "stat" || line == "links") {
      section = line;
      continue;
    }
    // Where the line is split: "ab12  ./etc/x" under "sha1" gives digest "ab12" for "/etc/x". A
    // stat line is kept whole, and its 0 only keeps it from being refused below; a line before the
    // first section name is refused.
    size_t cut = section == "sha1" ? line.find("  ") : section == "links" ? line.find('\t') : 0;
    if (section.empty() || cut == std::string::npos) {
      error = path + ": not a line of a listing: " + line;
      return false;
    }
    if (section == "sha1") sections.digests[BoardPath(line.substr(cut + 2))] = line.substr(0, cut);
    if (section == "links") sections.targets[BoardPath(line.substr(0, cut))] = line.substr(cut + 1);
    if (section == "stat") sections.statLines.push_back(line);
  }
  return true;
}

// "TYPE|MODE|SIZE|PATH" with the digest or target the other sections give.
bool StateOf(const std::string& line, const Sections& sections, std::string& path,
             PathState& result) {
  size_t first = line.find('|');
  // A separator that was not found is passed on as npos; npos + 1 would wrap to 0 and search from
  // the start again.
  size_t second = first == std::string::npos ? first : line.find('|', first + 1);
  size_t third = second == std::string::npos ? second : line.find('|', second + 1);
  if (third == std::string::npos) return false;
  std::string type = line.substr(0, first);
  uint64_t mode = 0;
  if (!ParseNumber(line.substr(first + 1, second - first - 1), 8, mode) ||
      !ParseNumber(line.substr(second + 1, third - second - 1), 10, result.size)) {
    return false;
  }
  // A listed mode of 4755 thus counts as 755.
  mode &= 0777;  // the permission bits, as tree_state.h compares them
  path = BoardPath(line.substr(third + 1));
  if (type == "directory") {
    result.state = state::Directory(static_cast<unsigned>(mode));
  } else if (type == "symbolic link") {
    auto target = sections.targets.find(path);
    result.state = state::Link(target == sections.targets.end() ? "?" : target->second);
  } else if (type == "regular file" || type == "regular empty file") {
    // A regular file without a digest becomes "other", which equals no file state, instead of
    // failing the whole listing.
    auto digest = sections.digests.find(path);
    result.state = digest == sections.digests.end()
                       ? "other"
                       : state::File(digest->second, static_cast<unsigned>(mode));
  } else {
    result.state = "other";
  }
  return true;
}

// Adds the path itself and then, for a directory, what lies below it. lstat keeps links as links,
// so the walk does not follow them out of the tree. The first failure ends it, with the entries
// made so far left in `tree`.
bool ListBelow(const std::string& root, const std::string& boardPath, TreeListing& tree,
               std::string& error) {
  std::string hostPath = root + (boardPath == "/" ? "" : boardPath);
  struct stat st;
  if (lstat(hostPath.c_str(), &st) != 0) {
    error = hostPath + ": cannot be read";
    return false;
  }
  PathState& entry = tree[boardPath];
  unsigned mode = st.st_mode & 0777;
  entry.size = static_cast<uint64_t>(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t length = readlink(hostPath.c_str(), target, sizeof target);
    // readlink writes no terminating zero, so the string is built from the returned length.
    entry.state = state::Link(length < 0 ? "?" : std::string(target, static_cast<size_t>(length)));
    return true;
  }
  if (S_ISREG(st.st_mode)) {
    std::string digest;
    if (!upgrader::internal::FileHash(hostPath, digest)) {
      error = hostPath + ": cannot be hashed";
      return false;
    }
    entry.state = state::File(digest, mode);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    entry.state = "other";
    return true;
  }
  entry.state = state::Directory(mode);
  DIR* dir = opendir(hostPath.c_str());
  if (dir == nullptr) {
    error = hostPath + ": cannot be listed";
    return false;
  }
  // The names are collected and the directory closed before the descent, so a deep tree does not
  // hold one open stream per level.
  std::vector<std::string> names;
  while (dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    // The top's "/" is left out here, or its children would be named "//etc" and match no listed
    // path.
    if (!ListBelow(root, (boardPath == "/" ? "" : boardPath) + "/" + name, tree, error)) return false;
  }
  return true;
}

}  // namespace

bool ReadTreeListing(const std::string& path, TreeListing& tree, std::string& error) {
  Sections sections;
  if (!ReadSections(path, sections, error)) return false;
  for (const std::string& line : sections.statLines) {
    std::string boardPath;
    PathState entry;
    if (!StateOf(line, sections, boardPath, entry)) {
      error = path + ": not a stat line: " + line;
      return false;
    }
    tree[boardPath] = entry;
  }
  return true;
}

bool ListHostTree(const std::string& root, TreeListing& tree, std::string& error) {
  return ListBelow(root, "/", tree, error);
}

// A file that cannot be opened gives no events rather than an error; PhaseOfWrite then reports too
// few header writes.
std::vector<TraceEvent> ReadTrace(const std::string& path) {
  std::vector<TraceEvent> events;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" ec_header: ") != std::string::npos ||
        line.find(" vid_header: ") != std::string::npos) {
      events.push_back(TraceEvent::kHeaderWrite);
    } else if (line.find(" log_message: ") != std::string::npos) {
      events.push_back(TraceEvent::kLogMessage);
    } else if (line.find(" flash_write: ") != std::string::npos ||
               line.find(" flash_ioctl: ") != std::string::npos) {
      events.push_back(TraceEvent::kFlash);
    }
  }
  return events;
}

}  // namespace norv::emuboard
