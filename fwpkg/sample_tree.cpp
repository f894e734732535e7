/*
 * Builds a directory tree on disk for tests and returns a description of what it should hold. The
 * description is filled in first and drives the creation, so the two agree. The FIFO and the
 * socket are described only by the notices, which carry ROOT until NoticesFor puts in the real
 * path.
 */
#include "fwpkg/sample_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fwpkg/fsdb_test_support.h"

namespace norv::fwpkg::testing {

// Counts per name, not per inode: the 100 bytes of /etc/config are added again for /etc/hardlink.
uint64_t SampleTree::ContentBytes() const {
  uint64_t total = 0;
  for (const SampleFile& file : files) total += file.content.size();
  return total;
}

SampleTree MakeSampleTree(const std::string& root, size_t largeSize) {
  SampleTree tree;
  tree.dirs = {
      {"/bin", 0755}, {"/etc", 0755},      {"/lib", 0755},
      {"/run", 0755}, {"/var", 0700},      {"/var/lib", 0750},
      {"/var/lib/data", 0755},
  };
  const std::string config = PseudoRandom(100, 1);
  tree.files = {
      {"/bin/su", 04755, "setuid program"},
      {"/bin/tool", 0700, "x"},
      {"/etc/caf\xc3\xa9", 0644, "non-ASCII name"},
      {"/etc/config", 0644, config},
      {"/etc/empty", 0644, ""},
      {"/etc/hardlink", 0644, config},
      {"/etc/name with spaces", 0600, "blanks"},
      {"/etc/raw\xff\xfe", 0640, "bytes that are not UTF-8"},
      {"/var/lib/data/large", 0644, PseudoRandom(largeSize, 2)},
      {"/var/lib/data/medium", 0444, PseudoRandom(8193 + 1000, 3)},
  };
  tree.links = {
      {"/bin/absolute", "/etc/config"},
      {"/bin/relative", "../etc/config"},
      {"/dangling", "does/not/exist"},
      {"/lib/dirlink", "../var/lib"},
  };
  tree.notices = {
      "fwpkg fsdb: stored 2 hard-linked files as separate files (ROOT/etc/config, ROOT/etc/hardlink)",
      "fwpkg fsdb: skipped 1 FIFO (ROOT/run/fifo): the database holds only directories, files and "
      "links",
      "fwpkg fsdb: skipped 1 socket (ROOT/run/socket): the database holds only directories, files "
      "and links",
  };

  MakeDirectory(root);
  // The list has parents before children, as in /var, /var/lib, /var/lib/data.
  for (const validatortest::DirRow& dir : tree.dirs) MakeDirectory(root + dir.path, static_cast<mode_t>(dir.perm));
  for (const SampleFile& file : tree.files) {
    // Left for link() below, which fails with EEXIST when the new name already exists.
    if (file.path == "/etc/hardlink") continue;
    WriteFileMode(root + file.path, file.content, file.perm);
  }
  EXPECT_EQ(link((root + "/etc/config").c_str(), (root + "/etc/hardlink").c_str()), 0);
  for (const validatortest::LinkRow& entry : tree.links) MakeLink(entry.target, root + entry.path);
  MakeFifo(root + "/run/fifo");
  MakeSocket(root + "/run/socket");
  return tree;
}

std::vector<std::string> NoticesFor(const SampleTree& tree, const std::string& root) {
  std::vector<std::string> lines;
  for (std::string notice : tree.notices) {
    // Repeats until no ROOT is left, so the hard-link notice gets both its paths. The loop
    // variable is a copy, so the tree keeps its placeholders.
    for (size_t at; (at = notice.find("ROOT")) != std::string::npos;) notice.replace(at, 4, root);
    lines.push_back(notice);
  }
  return lines;
}

}  // namespace norv::fwpkg::testing
