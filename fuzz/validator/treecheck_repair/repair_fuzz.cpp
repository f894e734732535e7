// The whole treecheck run, twice, on a filesystem database the fuzzer
// mutates (db_mutator.cpp changes paths, modes, digests, sizes, contents,
// targets, types, tables and the board), in a scratch root with stand-ins
// for the flash tools and the free space. The database may carry the board
// it is tried on (board.h): links where directories are listed, into
// /volatile (another filesystem, as /tmp is on the board) or elsewhere,
// sparse files of terabytes, links with long targets.
//
// Whatever the database and the board hold, afterwards every entry of the
// scratch root is one the board made or a path that one of the rows names
// as absolute text: nothing relative to the working directory, no temporary
// and no journal record is left. A link where a directory is listed that is
// no alias of a listed directory is left alone with everything it leads to
// (held_links.h). And each run that ends with status 0 leaves every
// directory, file and link that one row alone names, and that lies below no
// listed link, as that row says: its type, its mode, its content, its whole
// target. A database that SQLite
// finds damaged is run all the same, but only the staging names and the
// working directory are checked then.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fuzz/validator/treecheck_fuzz.h"
#include "fuzz/validator/treecheck_repair/board.h"
#include "fuzz/validator/treecheck_repair/held_links.h"
#include "fuzz/validator/treecheck_repair/rows.h"
#include "utils/file_types.h"
#include "utils/permissions.h"
#include "validator/file_hash.h"
#include "validator/treecheck_run.h"

namespace {

namespace fuzz = norv::fuzz::treecheck;
using fuzz::Resolved;
using fuzz::Row;

constexpr unsigned long kLargestFile = 4u << 20;
const std::string kDatabase = std::string(fuzz::kWorkDirectory) + "/fs.db";
const std::string kKernel = std::string(fuzz::kWorkDirectory) + "/kernel";
const std::string kRunDirectory = std::string(fuzz::kWorkDirectory) + "/cwd";

// Where the path lands once the directories missing on its way are made,
// walked one name at a time as the kernel walks it: each link on the way is
// followed by its text, also one that leads nowhere yet (to a directory the
// run makes first), and the last name is not followed. A row's own run may
// go through a link that a later row of the same pass replaces (a file row
// at an alias's path), so that the path never resolves at any moment the
// fuzzer looks.
bool Landing(const std::string& path, std::string& where) {
  std::vector<std::string> names;  // still to walk, the next one last
  auto push = [&names](const std::string& text) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= text.size();) {
      size_t end = std::min(text.find('/', at), text.size());
      if (end > at && text.compare(at, end - at, ".") != 0) parts.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    names.insert(names.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::string at;  // "" stands for the root
  for (int links = 0; !names.empty();) {
    const std::string name = names.back();
    names.pop_back();
    if (name == "..") {
      at = at.substr(0, at.empty() ? 0 : at.rfind('/'));
      continue;
    }
    const std::string candidate = at + "/" + name;
    struct stat st;
    if (!names.empty() && lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const std::string target = fuzz::LinkTarget(candidate);
      if (++links > 40 || target == "<none>") return false;
      if (!target.empty() && target[0] == '/') at.clear();
      push(target);
      continue;
    }
    at = candidate;
  }
  where = at.empty() ? "/" : at;
  return where != "/";
}

// Where a row below a listed link may lead while the link loop changes that
// link: through each target a row gives it, also a row that names the link
// by another way to it (an alias on its way).
void AddOwnedThroughLinks(const std::vector<Row>& rows, std::set<std::string>& owned) {
  std::map<std::string, std::vector<std::string>> targets;  // by text and by where it stands
  for (const Row& row : rows) {
    if (row.table != "links") continue;
    targets[fuzz::Folded(row.path)].push_back(row.value);
    std::string where;
    if (Landing(row.path, where) && where != fuzz::Folded(row.path)) targets[where].push_back(row.value);
  }
  auto addThrough = [&owned](const std::string& link, const std::vector<std::string>& to,
                             const std::string& rest) {
    const std::string holder = link.substr(0, link.rfind('/'));
    for (const std::string& target : to) {
      const std::string base = !target.empty() && target[0] == '/' ? target : holder + "/" + target;
      std::string where;
      if (Resolved(base + rest, where)) owned.insert(where);
    }
  };
  for (const Row& row : rows) {
    const std::string path = fuzz::Folded(row.path);
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string prefix = path.substr(0, slash);
      auto link = targets.find(prefix);
      if (link != targets.end()) addThrough(link->first, link->second, path.substr(slash));
      std::string where;
      if (!Landing(prefix, where) || where == prefix) continue;
      link = targets.find(where);
      if (link != targets.end()) addThrough(link->first, link->second, path.substr(slash));
    }
  }
}

void AddOwned(const std::vector<Row>& rows, std::set<std::string>& owned) {
  for (const Row& row : rows) {
    std::string where;
    if (Landing(row.path, where)) owned.insert(where);
  }
  AddOwnedThroughLinks(rows, owned);
}

// What is wrong with the row's path after a run that ended with status 0;
// "" when it is as the row says.
std::string Wrong(const Row& row) {
  using namespace norv::upgrader;
  struct stat st;
  if (row.table == "links") {
    if (lstat(row.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "is no link";
    std::string target = fuzz::LinkTarget(row.path);
    return target == row.value ? "" : "points to " + target + ", not to " + row.value;
  }
  // A link to a directory counts as the directory, one to a file as the file.
  if (row.table == "dirs" && !utils::DirectoryExists(row.path)) return "is no directory";
  if (row.table == "files" && !utils::FileExists(row.path)) return "is no regular file";
  if (!utils::VerifyPermissions(row.path, row.perm, false)) {
    return "does not have the mode " + std::to_string(row.perm);
  }
  if (row.table == "files" && !internal::VerifyHash(row.path, row.value, false)) {
    return "does not have its digest";
  }
  return "";
}

// True when the row lies below a path that a row of links names: where it
// ends depends on what that link pointed to while the files were written,
// before the link loop made it what its row says.
bool BelowAListedLink(const Row& row, const std::set<std::string>& links) {
  const std::string path = fuzz::Folded(row.path);
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (links.count(path.substr(0, slash)) != 0) return true;
  }
  return false;
}

// The places a row names: where its path lies (a link itself), and for a
// directory or a file what the path resolves to, as stat follows links (an
// alias and the directory it stands for are one).
std::vector<std::string> Places(const Row& row) {
  std::vector<std::string> places;
  std::string where;
  if (Resolved(row.path, where)) places.push_back(where);
  char real[PATH_MAX];
  if (row.table != "links" && realpath(row.path.c_str(), real) != nullptr && where != real) {
    places.push_back(real);
  }
  return places;
}

// A run that ended with status 0 repaired everything: each directory, file
// and link that only one row names (at each of its places), and that lies
// below no listed link, is as that row says.
void CheckCompleteRepair(const std::vector<Row>& rows, const std::string& when) {
  std::map<std::string, int> named;
  std::set<std::string> links;
  for (const Row& row : rows) {
    for (const std::string& place : Places(row)) ++named[place];
    if (row.table == "links") links.insert(fuzz::Folded(row.path));
  }
  for (const Row& row : rows) {
    const std::vector<std::string> places = Places(row);
    bool alone = !places.empty() && std::all_of(places.begin(), places.end(), [&named](const std::string& place) {
      return named[place] == 1;
    });
    if (!alone || BelowAListedLink(row, links)) continue;
    std::string wrong = Wrong(row);
    if (!wrong.empty()) fuzz::Violation(when + ": status 0, but " + row.path + " " + wrong);
  }
}

// The entries that are the target's or the fuzzer's own.
bool Fixed(const std::string& path, const std::string& cwd) {
  static const std::set<std::string> kFixed = {
      "/dev", "/dev/null", "/dev/zero", "/dev/urandom", "/proc", fuzz::kWorkDirectory,
      fuzz::kOtherFilesystem, kDatabase, kKernel, kRunDirectory};
  return kFixed.count(path) != 0 || cwd == path || cwd.compare(0, path.size() + 1, path + "/") == 0;
}

// Paths the board never makes: the target's own and everything below them,
// and the working directory with the way to it.
bool Reserved(const std::string& path, const std::string& cwd) {
  for (const char* own : {"/dev", "/proc", fuzz::kWorkDirectory}) {
    const std::string prefix = own;
    if (path == prefix || path.compare(0, prefix.size() + 1, prefix + "/") == 0) return true;
  }
  return path == fuzz::kOtherFilesystem || Fixed(path, cwd) ||
         path.compare(0, cwd.size() + 1, cwd + "/") == 0;
}

// Names only treecheck's staging makes: a temporary or a journal record.
bool StagingName(const std::string& name) {
  static const std::regex kStaging(R"(\.treecheck-(journal-)?[0-9a-f]{32}-[0-9]+)");
  return std::regex_match(name, kStaging);
}

// Every entry is the target's own or one that the board made or a row
// names; with no rows to go by (a damaged database), at least none is a
// staging name or lies in the run's working directory.
void CheckEntries(const std::string& directory, const std::set<std::string>& owned,
                  const std::string& cwd, const std::string& when, bool intact) {
  for (const std::string& name : fuzz::NamesIn(directory)) {
    std::string path = directory == "/" ? "/" + name : directory + "/" + name;
    if (path == "/proc" || path == cwd) continue;
    bool suspect = intact ? !Fixed(path, cwd) && owned.count(path) == 0
                          : StagingName(name) || directory == kRunDirectory;
    if (suspect) {
      fuzz::Violation(when + ": " + path + " is there, but no row of the database names it");
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      CheckEntries(path, owned, cwd, when, intact);
    }
  }
}

// `atErase` runs at the kernel's erase: after the directory repair, before
// the other files and the links.
norv::upgrader::treecheck::Platform StandIns(const std::function<void()>& atErase) {
  norv::upgrader::treecheck::Platform platform;
  platform.freeSpace = [](unsigned int& freeBytes) {
    freeBytes = 1u << 30;
    return true;
  };
  platform.shell = [atErase](const std::string&) {
    atErase();
    return 0;
  };
  platform.runProgram = [](const std::vector<std::string>&) { return 0; };
  platform.sync = [] {};
  platform.flash = norv::upgrader::utils::BoardFlashAccess();  // the kernel is the target's file
  platform.flash.partitionSize = [](const std::string&, uint64_t* size, std::string*) {
    *size = 1u << 20;
    return true;
  };
  platform.flash.readBack = [](const std::string&, const std::string&, std::string*) {
    return true;
  };
  return platform;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::AbsoluteArtifactPrefix(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PrepareProcess(kLargestFile);
  fuzz::MountOtherFilesystem();
  fuzz::ResetScratchRoot();
  fuzz::WriteScratchFile(kDatabase, std::string(reinterpret_cast<const char*>(data), size));
  fuzz::WriteScratchFile(kKernel, "KERNEL");
  if (mkdir(kRunDirectory.c_str(), 0755) != 0) fuzz::Violation("cannot make " + kRunDirectory);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) fuzz::Violation("no working directory");
  const std::string workingDirectory = cwd;
  // The database may be replaced by a run, so its rows are read first.
  bool intact = false;
  const std::vector<Row> rows = fuzz::AbsoluteRows(kDatabase, intact);
  std::set<std::string> owned = fuzz::MakeBoard(
      fuzz::ReadBoard(kDatabase),
      [&workingDirectory](const std::string& path) { return Reserved(path, workingDirectory); });
  const char* argv[] = {"treecheck", kKernel.c_str(), kDatabase.c_str(), nullptr};
  CheckEntries("/", owned, workingDirectory, "before the first run", true);
  int status = -1;
  for (int run = 1; run <= 2; ++run) {
    // Judged anew before each run: a link that leads nowhere before the
    // first may lead to a directory the first run made.
    const fuzz::HeldLinks held(rows);
    // A row may lead elsewhere once the run has made a directory or
    // replaced a link on its way (a board's link where the database wants
    // another), so where it led before the run, and while the files were
    // written, is its own too.
    AddOwned(rows, owned);
    {
      // Relative paths would land here, never in the fuzzer's directory.
      fuzz::WorkingDirectory inRunDirectory(kRunDirectory);
      status = norv::upgrader::treecheck::Run(
          3, argv, StandIns([&rows, &owned] { AddOwned(rows, owned); }));
    }
    const std::string when = "after run " + std::to_string(run);
    if (intact) held.Check(when);
    AddOwned(rows, owned);
    CheckEntries("/", owned, workingDirectory, when, intact);
    if (status == 0 && held.Any()) fuzz::Violation(when + ": status 0 with a held link");
    // Each run that ends with 0 must have left everything right, not only
    // a second one that mends what the first left.
    if (status == 0) CheckCompleteRepair(rows, when);
  }
  return 0;
}
