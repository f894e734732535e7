/*
 * Makes each version's package on first use and describes the board it goes on. IsShared divides
 * the sample's tree: OwnPaths drops the shared directories, and Outermost reduces the rest to the
 * roots that SampleBoard removes beforehand and collects afterwards. AfterTheRun must get that
 * same list, as it looks paths up in the collected copies, while OwnRows drops the database rows
 * that have no such copy.
 */
#include "e2e/upgrade/sample_board.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>

#include "e2e/support/fwinstall_board.h"
#include "e2e/support/programs.h"
#include "e2e/upgrade/sample_firmware.h"

namespace norv::upgrade_e2e {

namespace {

std::unique_ptr<SamplePackage> MakeSample(int version) {
  auto sample = std::make_unique<SamplePackage>();
  std::string error;
  EXPECT_TRUE(WriteSampleFirmware(sample->dir.path(), version, error)) << error;
  EXPECT_TRUE(treecheck_e2e::ListTree(sample->File(kSampleRootfs), sample->entries, error))
      << error;
  sample->package = sample->dir / "ud-norv.pkg";
  char sqlite[PATH_MAX];
  EXPECT_NE(realpath(HOST_SQLITE_LIBRARY, sqlite), nullptr) << HOST_SQLITE_LIBRARY;
  int status = e2e::RunHostProgram(
      {e2e::FwpkgProgram(), "build", "-o", sample->package, "--rootfs",
       sample->File(kSampleRootfs), "--kernel", sample->File(kSampleKernel), "--dtb-a",
       sample->File(kSampleDtbA), "--dtb-b", sample->File(kSampleDtbB), "--any-arch",
       "--treecheck", e2e::TreecheckProgram(), "--sqlite", sqlite},
      &sample->buildOutput);
  EXPECT_EQ(status, 0) << sample->buildOutput;
  return sample;
}

std::string BoardPath(const treecheck_e2e::TreeEntry& entry) { return "/" + entry.relative; }

}  // namespace

// A version whose build failed is kept too and not built again, since MakeSample records failures
// without stopping. The reference stays valid until the process's statics are destroyed.
const SamplePackage& SamplePackage::Get(int version) {
  static std::map<int, std::unique_ptr<SamplePackage>> samples;
  std::unique_ptr<SamplePackage>& sample = samples[version];
  if (!sample) sample = MakeSample(version);
  return *sample;
}

const char* const kSharedDirectories[7] = {"/etc", "/lib", "/lib/modules", "/usr",
                                           "/usr/bin", "/usr/lib", "/usr/share"};

bool IsShared(const std::string& path) {
  return std::find(std::begin(kSharedDirectories), std::end(kSharedDirectories), path) !=
         std::end(kSharedDirectories);
}

boardsim::BoardSpec SampleBoard(const std::vector<std::string>& collected, const std::string& watchdog) {
  boardsim::BoardSpec spec = e2e::FwinstallSpec(watchdog, watchdog);
  for (const std::string& path : collected) spec.removals.push_back(path);
  for (const char* directory : kSharedDirectories) spec.directories.push_back(directory);
  spec.collect = collected;
  return spec;
}

std::vector<std::string> OwnPaths(const std::vector<treecheck_e2e::TreeEntry>& entries) {
  std::vector<std::string> own;
  for (const treecheck_e2e::TreeEntry& entry : entries) {
    if (!IsShared(BoardPath(entry))) own.push_back(BoardPath(entry));
  }
  return own;
}

// Relies on parents coming before their children, since each path is compared only with those
// already kept: after /usr/share/norv, /usr/share/norv/locale is dropped, but in the reverse order
// both would stay.
std::vector<std::string> Outermost(const std::vector<std::string>& paths) {
  std::vector<std::string> outer;
  for (const std::string& path : paths) {
    bool below = std::any_of(outer.begin(), outer.end(), [&path](const std::string& o) {
      return path.compare(0, o.size() + 1, o + "/") == 0;
    });
    if (!below) outer.push_back(path);
  }
  return outer;
}

// Climbs to the nearest shared directory that exists on the host and moves the passed-over names
// into rest. If /lib leads to /usr/lib and /lib/modules is missing, /lib/modules/x fails at
// /lib/modules, resolves at /lib and gives /usr/lib/modules/x. A path with no such ancestor comes
// back unchanged.
std::string ResolvedPath(const std::string& path) {
  std::string shared = path;
  std::string rest;
  char resolved[PATH_MAX];
  while (!IsShared(shared) || !realpath(shared.c_str(), resolved)) {
    size_t slash = shared.rfind('/');
    if (slash == 0 || slash == std::string::npos) return path;
    rest = shared.substr(slash) + rest;
    shared = shared.substr(0, slash);
  }
  return std::string(resolved) + rest;
}

treecheck_e2e::HostPathOf AfterTheRun(const boardsim::BoardRun& run,
                                      const std::vector<std::string>& collected) {
  // Holds run by reference, so the run must outlive the returned function; the list of roots is
  // copied.
  return [&run, collected](const std::string& path) {
    for (const std::string& root : collected) {
      if (path == root || path.compare(0, root.size() + 1, root + "/") == 0) {
        return run.Collected(root) + path.substr(root.size());
      }
    }
    ADD_FAILURE() << path << " is below no collected path";
    return std::string();
  };
}

treecheck_e2e::DatabaseRows OwnRows(treecheck_e2e::DatabaseRows rows) {
  auto shared = [](const treecheck_e2e::DirRow& row) { return IsShared(row.path); };
  // The modes are checked before the erase, which removes the very rows concerned.
  for (const treecheck_e2e::DirRow& row : rows.dirs) {
    EXPECT_TRUE(!shared(row) || row.perm == 0755u) << row.path << ": not the mode set up for it";
  }
  rows.dirs.erase(std::remove_if(rows.dirs.begin(), rows.dirs.end(), shared), rows.dirs.end());
  return rows;
}

}  // namespace norv::upgrade_e2e
