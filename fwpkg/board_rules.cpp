/*
 * Turns the installer's own rules into warnings and refusals for someone who builds a package. The
 * length limits are measured, by running the installer's FormCandidatePath on probe names, and the
 * help and warning texts are put together from those measurements and the constants of the board
 * contract. For the content checks, one table says what an entry number has to hold, and
 * CheckEntryContent judges the file against it. A text function returns "" and NameWarnings an
 * empty list when there is nothing to tell. No state is kept between calls.
 */
#include "fwpkg/board_rules.h"

#include <iterator>

#include "fwpkg/cli_support.h"
#include "upgradeFile/board_contract.h"
#include "upgrader/stale_packages.h"
#include "upgrader/upgrade_search.h"
#include "utils/path_names.h"

namespace norv::fwpkg::board {

namespace {

struct EntryRole {
  unsigned entry;
  EntryContent content;
};

// What fwinstall unpacks entries 2 to 6 as: the program it runs, the
// library that program needs, the kernel and the two device trees it
// flashes.
const EntryRole kEntryRoles[] = {
    {2, EntryContent::kArmProgram}, {3, EntryContent::kArmLibrary},
    {4, EntryContent::kArmKernel},  {5, EntryContent::kDeviceTree},
    {6, EntryContent::kDeviceTree},
};

using upgradeFile::kCandidatePathSize;
using upgradeFile::kExtractionTargets;
using upgradeFile::kMinimumUpgradeFileSize;
using upgradeFile::kRamdiskDirectory;
using upgradeFile::kTmpDirectory;

// The candidate path as fwinstall forms it, cut where its buffer ends.
std::string CandidatePath(const std::string& directory, const std::string& name) {
  // The array has the installer's size, so the cut falls at the same character. Returning it makes
  // a std::string, so the local array does not outlive the call.
  char buffer[kCandidatePathSize];
  upgrader::FormCandidatePath(buffer, directory, name.c_str());
  return buffer;
}

// A name of kCandidatePathSize characters cannot fit beside its terminator, so the path that comes
// back has the greatest length the buffer can keep.
size_t CutLength() { return CandidatePath("", std::string(kCandidatePathSize, 'u')).size(); }

bool FoundIn(const std::string& directory, const std::string& name) {
  return name.size() <= LongestNameFoundIn(directory);
}

// A program or library that fails only for the machine it is built for.
bool BuiltForAnotherMachine(const std::string& path, EntryContent content,
                            const ContentRules& rules) {
  // With anyArchitecture already set there is nothing left to relax, and a wrong kernel or device
  // tree must not earn the hint.
  if (rules.anyArchitecture ||
      (content != EntryContent::kArmProgram && content != EntryContent::kArmLibrary)) {
    return false;
  }
  // The second check differs in this one rule, so passing it now proves that the machine was the
  // only fault. A script fails both checks.
  ContentRules any = rules;
  any.anyArchitecture = true;
  std::string ignored;
  return CheckEntryContent(path, content, any, &ignored);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string FullCandidatePath(const std::string& directory, const std::string& name) {
  return Quoted(directory + "/" + name);
}

// Finishes a sentence that CutWarning has brought as far as "to", so it has to start with the
// number.
std::string LengthRule() {
  return std::to_string(CutLength()) + " characters, so it finds names of up to " +
         std::to_string(LongestNameFoundIn(kRamdiskDirectory)) + " characters in " +
         kRamdiskDirectory + " and up to " + std::to_string(LongestNameFoundIn(kTmpDirectory)) +
         " in " + kTmpDirectory;
}

// Expects a name that is already known not to fit in the ramdisk directory, so only kTmpDirectory
// is still asked about.
std::string CutWarning(const std::string& name) {
  std::string subject = name + " (" + std::to_string(name.size()) + " characters)";
  if (FoundIn(kTmpDirectory, name)) {
    return subject + " is not found in " + kRamdiskDirectory +
           ": fwinstall cuts the candidate path " + FullCandidatePath(kRamdiskDirectory, name) +
           " to " + LengthRule();
  }
  return subject + " is found neither in " + kRamdiskDirectory + " nor in " + kTmpDirectory +
         ": fwinstall cuts the candidate paths " + FullCandidatePath(kRamdiskDirectory, name) +
         " and " + FullCandidatePath(kTmpDirectory, name) + " to " + LengthRule();
}

// By the rule in the message, at 1700000999 seconds T is 1700000, so names that begin with
// ud1699999, ud1700000 or ud1700001 are kept.
std::string StaleWarning(const std::string& name, time_t now) {
  auto kept = upgrader::KeptPackagePrefixes(upgrader::StalePackageTimeStamp(now));
  return std::string("in ") + kTmpDirectory + ", fwinstall deletes " + name +
         " as a stale package before its search: it keeps only names that begin with \"ud\" "
         "followed by the time stamp T, T-1 or T+1 (T = seconds since the epoch / 1000; now " +
         Quoted(kept[0]) + ", " + Quoted(kept[1]) + " or " + Quoted(kept[2]) + ")";
}

}  // namespace

// An empty name leaves just the directory and its separator; the rest of the cut length is room
// for the name. If the cut came at 31 characters, the 13 of "/tmp/ramdisk/" would leave 18.
size_t LongestNameFoundIn(const std::string& directory) {
  return CutLength() - CandidatePath(directory, "").size();
}

std::string FindingRules() {
  const std::string ramdisk = kRamdiskDirectory;
  const std::string tmp = kTmpDirectory;
  return "  it looks in " + ramdisk + ", then in " + tmp +
         ", for a name that begins with \"ud\"\n"
         "  and a file of more than " + std::to_string(kMinimumUpgradeFileSize) +
         " bytes;\n"
         "  it cuts the candidate path (\"" + ramdisk + "/NAME\") to " +
         std::to_string(CutLength()) + " characters, so\n"
         "  names of up to " + std::to_string(LongestNameFoundIn(ramdisk)) +
         " characters work in " + ramdisk + " and up to " +
         std::to_string(LongestNameFoundIn(tmp)) + " in " + tmp + ";\n"
         "  before its search it deletes from " + tmp +
         " every package whose name does not\n"
         "  begin with \"ud\" followed by T, T-1 or T+1 (T = seconds since the epoch\n"
         "  / 1000).\n";
}

std::vector<std::string> NameWarnings(const std::string& name, time_t now) {
  // A name without the prefix is never taken from either directory, so its length and age no
  // longer matter and this warning stands alone.
  if (!upgrader::HasUpgradeFilePrefix(name.c_str())) {
    return {name + ": fwinstall never finds this package: it takes only names that begin with "
                   "\"ud\""};
  }
  // The stale-package rule concerns kTmpDirectory, so a name that fits here needs no warning,
  // however old its time stamp.
  if (FoundIn(kRamdiskDirectory, name)) return {};
  std::vector<std::string> warnings = {CutWarning(name)};
  // A name too long for both directories gets no stale warning: it would not be found there even
  // if it were kept.
  if (FoundIn(kTmpDirectory, name) &&
      upgrader::IsStalePackageName(name, upgrader::StalePackageTimeStamp(now))) {
    warnings.push_back(StaleWarning(name, now));
  }
  return warnings;
}

std::string SizeWarning(uint64_t size) {
  if (upgrader::IsUpgradeFileSize(static_cast<off_t>(size))) return "";
  return std::to_string(size) + " bytes: fwinstall passes over upgrade files of " +
         std::to_string(kMinimumUpgradeFileSize) + " bytes or less";
}

std::string EntryTargetName(unsigned entry) {
  for (const upgradeFile::ExtractionTarget& target : kExtractionTargets) {
    if (target.entry == entry) return upgrader::paths::BaseNameOf(target.path);
  }
  return "";
}

// Relies on the database being the last row of kExtractionTargets; a row added after it would
// change the answer here and in EntryCountWarning.
unsigned DatabaseEntry() { return std::end(kExtractionTargets)[-1].entry; }

std::string EntryCountWarning(size_t entries) {
  // Entries count from 0, so the count must exceed the last number. With the database as entry 7,
  // 8 entries pass and 7 (0 to 6) are warned about.
  if (entries > DatabaseEntry()) return "";
  return Counted(entries, "entry", "entries") + ": fwinstall unpacks entries " + std::to_string(kExtractionTargets[0].entry) + " to " +
         std::to_string(DatabaseEntry()) + " and runs treecheck only when all of them are there";
}

bool CheckEntry(unsigned entry, const std::string& path, const std::string& name,
                const ContentRules& rules, std::string* error) {
  for (const EntryRole& role : kEntryRoles) {
    if (role.entry != entry) continue;
    std::string problem;
    if (CheckEntryContent(path, role.content, rules, &problem)) return true;
    *error = name + ": " + problem;
    if (BuiltForAnotherMachine(path, role.content, rules)) {
      *error += " (--any-arch packs one for another machine on purpose)";
    }
    return false;
  }
  // An entry without a role passes without its file being opened.
  return true;
}

std::string AnyArchWarning(unsigned entry, const std::string& path, const std::string& name,
                           const ContentRules& rules) {
  if (!rules.anyArchitecture) return "";
  for (const EntryRole& role : kEntryRoles) {
    if (role.entry != entry || role.content != EntryContent::kArmKernel) continue;
    std::string problem;
    // Judged again under the default rules, so a real zImage gives no warning even when --any-arch
    // was given.
    if (CheckEntryContent(path, role.content, ContentRules{}, &problem)) return "";
    return name + ": " + problem +
           "; --any-arch packs it anyway, and a board would flash it to /dev/mtd0 and could not boot it";
  }
  return "";
}

std::string InstalledVersionConflict(const TreeListing& listing) {
  const std::string record = upgradeFile::kInstalledVersionPath;
  const std::string where = ", where a board with a key records the firmware version it runs";
  // The "/" added before each prefix comparison keeps neighbours apart: installed-version.old does
  // not count as below installed-version.
  auto conflict = [&](const std::string& path, const char* kind) -> std::string {
    if (path == record) return "would list " + record + where;
    if (path.rfind(record + "/", 0) == 0) return "would list " + path + ", below " + record + where;
    if (kind != nullptr && record.rfind(path + "/", 0) == 0) {
      return "would list " + path + " as a " + kind + ", a directory of " + record + where;
    }
    return "";
  };
  // A null kind skips the last test, since a directory above the record is just what the board
  // needs there. A directory at the record's own path is still a conflict.
  for (const TreeDirectory& directory : listing.directories) {
    if (std::string found = conflict(directory.path, nullptr); !found.empty()) return found;
  }
  for (const TreeFile& file : listing.files) {
    if (std::string found = conflict(file.path, "file"); !found.empty()) return found;
  }
  for (const TreeLink& link : listing.links) {
    if (std::string found = conflict(link.path, "symbolic link"); !found.empty()) return found;
  }
  return "";
}

}  // namespace norv::fwpkg::board
