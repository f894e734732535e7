// Walks a package entry by entry and judges every part on its own, so that
// a damaged package still shows which entries are sound. The product's
// reader stops at the first fault; this is the diagnostic view of the same
// format, using the same header classes and digest.
#ifndef NORV_FWPKG_PACKAGE_INSPECTOR_H
#define NORV_FWPKG_PACKAGE_INSPECTOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "upgradeFile/upgrade_file.h"
#include "upgradeFile/upgrade_file_information.h"

namespace norv::fwpkg {

enum class EntryVerdict {
  kOk,
  kDigestMismatch,
  kDataCut,      // the file ends inside the entry's data
  kHeaderCut,    // the file ends inside the entry's header
  kNotAnEntry,   // no entry identity where an entry header should start
};

struct EntryReport {
  uint64_t headerOffset = 0;
  uint64_t dataOffset = 0;
  uint32_t length = 0;  // the data length its header gives
  std::string name;     // the header's text, up to its first NUL
  EntryVerdict verdict = EntryVerdict::kOk;
  uint64_t bytesPresent = 0;  // for kHeaderCut and kDataCut

  // The verdict, with how much is there for a cut entry:
  // "data cut short (2000 of 3000 bytes)".
  std::string VerdictDetail() const;
};

struct PackageReport {
  uint64_t fileSize = 0;
  bool headerComplete = false;   // the file holds a whole outer header
  bool headerIdentity = false;   // fields below are meaningful
  bool headerOk = false;         // identity and digest passed
  std::string headerError;       // the header class's own text
  norv::upgradeFile::UpgradeFileInformation header;
  std::vector<EntryReport> entries;
  uint64_t sumOfLengths = 0;     // of the entries read
  bool totalMet = false;         // the entries end where the total says
  uint64_t trailingBytes = 0;    // behind the last counted entry

  bool Whole() const;
  // The first fault in file order, or "" for a whole package.
  std::string FirstProblem() const;
};

// Opens `path` for reading, without waiting for a writer (a FIFO), and
// refuses anything that is not a regular file. Returns the descriptor and
// the file's size, or -1 with *error set to "PATH: cannot open: ..." or
// "PATH: not a regular file".
int OpenPackageFile(const std::string& path, uint64_t* size, std::string* error);

// Fails only when the file cannot be opened or read at all; damage is
// described in the report.
bool InspectPackage(const std::string& path, PackageReport* report,
                    std::string* error);

const char* VerdictText(EntryVerdict verdict);

// Why the installer's reader refused the package at `path`: the installer
// stops with one of a few texts ("Header MD5 check failed" for every entry
// digest, say), so the line names the part and what is wrong with it, in
// the words the inspector uses (the reader's Cause()), then what fwinstall
// logs.
std::string ReaderFailureLine(const std::string& path, const upgradeFile::UpgradeFile& reader);

}  // namespace norv::fwpkg

#endif
