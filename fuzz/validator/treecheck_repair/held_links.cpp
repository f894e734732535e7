/*
 * Takes a snapshot in the constructor and compares the tree with it in Check. The constructor
 * picks the held links first, because both later steps ask whether a row lies at or below one of
 * them: the other rows' places are gathered, then the held rows' places are recorded with their
 * lstat result. Check looks only at the stored places and never updates them, so one object
 * describes the tree as it stood when it was built.
 */
#include "fuzz/validator/treecheck_repair/held_links.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "fuzz/validator/treecheck_fuzz.h"

namespace norv::fuzz::treecheck {

namespace {

// The added "/" keeps siblings apart: for the link "/a", "/a/b" is below it and "/ab" is not. The
// link must already be folded, as only the path is folded here.
bool AtOrBelow(const std::string& path, const std::string& link) {
  const std::string folded = Folded(path);
  return folded == link || folded.compare(0, link.size() + 1, link + "/") == 0;
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An alias resolves to a directory the database lists, on the filesystem
// of the directory that holds the link.
bool Alias(const std::string& link, const std::set<std::string>& listed) {
  char real[PATH_MAX];
  struct stat target, holder;
  // realpath follows a whole chain of links and fails on one that leads nowhere, so a dangling
  // link is no alias and ends up held.
  return realpath(link.c_str(), real) != nullptr && stat(real, &target) == 0 &&
         S_ISDIR(target.st_mode) && stat(Parent(link).c_str(), &holder) == 0 &&
         holder.st_dev == target.st_dev && listed.count(real) != 0;
}

// A directory's size and time change with what others put in it.
bool Same(const struct stat& a, const struct stat& b) {
  if (a.st_ino != b.st_ino || a.st_dev != b.st_dev || a.st_mode != b.st_mode) return false;
  return S_ISDIR(a.st_mode) || (a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
                                a.st_mtim.tv_nsec == b.st_mtim.tv_nsec);
}

}  // namespace

HeldLinks::HeldLinks(const std::vector<Row>& rows) {
  std::vector<std::string> directories;
  for (const Row& row : rows) {
    if (row.table == "dirs") directories.push_back(Folded(row.path));
  }
  const std::set<std::string> listed(directories.begin(), directories.end());
  // Shorter paths come first, so a link is judged before anything below it. Once "/a" is held,
  // "/a/b" and a second "/a" are skipped.
  std::sort(directories.begin(), directories.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const std::string& directory : directories) {
    bool below = std::any_of(links_.begin(), links_.end(),
                             [&](const Link& link) { return AtOrBelow(directory, link.path); });
    struct stat st;
    if (below || lstat(directory.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
        Alias(directory, listed)) {
      continue;
    }
    // Judged where it lies: a link on its way may be replaced by its row.
    std::string where;
    if (Resolved(directory, where)) links_.push_back({directory, where, LinkTarget(where)});
  }
  // Where the rows that nothing holds lead may change.
  std::set<std::string> free;
  // Held rows wait here until the other rows have all been seen, since a later row may still free
  // the place a held one leads to.
  std::vector<const Row*> held;
  for (const Row& row : rows) {
    bool isHeld = std::any_of(links_.begin(), links_.end(),
                              [&](const Link& link) { return AtOrBelow(row.path, link.path); });
    std::string where;
    if (isHeld) {
      held.push_back(&row);
    } else if (Resolved(row.path, where)) {
      free.insert(where);
    }
  }
  for (const Row* row : held) {
    Place place;
    place.row = row->path;
    if (!Resolved(row->path, place.where) || free.count(place.where) != 0) continue;
    // When lstat fails, `before` stays zeroed and Check compares existence alone.
    place.existed = lstat(place.where.c_str(), &place.before) == 0;
    places_.push_back(place);
  }
}

void HeldLinks::Check(const std::string& when) const {
  for (const Link& link : links_) {
    if (LinkTarget(link.where) != link.target) {
      Violation(when + ": the link " + link.path + " where a directory is listed was replaced");
    }
  }
  for (const Place& place : places_) {
    struct stat now;
    bool exists = lstat(place.where.c_str(), &now) == 0;
    if (exists != place.existed || (exists && !Same(now, place.before))) {
      Violation(when + ": " + place.where + " changed through a held link, for the row " +
                place.row);
    }
  }
}

}  // namespace norv::fuzz::treecheck
