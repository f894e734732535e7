// Assembles a complete upgrade package from a root filesystem, a kernel
// image, the two device trees, the treecheck program and the SQLite
// library. The entries, in the order the board unpacks them:
//   0 manifest           a text that tells what the package holds
//   1 padding            zeros, so that the package is larger than the
//                        26214400 bytes below which the board ignores it
//   2 treecheck          3 libsqlite3.so.0.8.6  4 kernel_image
//   5 kestraA_dtb_image  6 kestraB_dtb_image    7 filesystem.db
#ifndef NORV_FWPKG_UPGRADE_PACKAGE_H
#define NORV_FWPKG_UPGRADE_PACKAGE_H

#include <cstdint>
#include <string>

#include "fwpkg/entry_content.h"
#include "fwpkg/fsdb_builder.h"
#include "fwpkg/header_encoding.h"
#include "fwpkg/package_signer.h"
#include "fwpkg/signing_key.h"

namespace norv::fwpkg {

struct UpgradeInputs {
  std::string output;
  std::string rootfs;
  std::string kernel;
  std::string dtbA;
  std::string dtbB;
  std::string treecheck;
  std::string sqlite;
  FsdbOptions fsdb;
  PackageHeaderFields header;
  ContentRules content;
  // When set, the package is signed with it: a signature entry follows.
  const SigningKey* signingKey = nullptr;
  FirmwareTerms firmware;  // what the signed manifest says of the firmware
};

struct UpgradeReport {
  FsdbSummary fsdb;
  uint64_t padding = 0;
  uint64_t packageSize = 0;
  size_t entries = 0;
  std::string signer;  // the key's fingerprint, for a signed package
};

// Checks every input first (one message naming the file and the cause;
// entries 2 to 6 must hold what the board runs or flashes there),
// builds the database in a scratch directory beside the output and writes
// the package through a temporary that is renamed into place.
bool BuildUpgradePackage(const UpgradeInputs& inputs, const std::string& label,
                         UpgradeReport* report, std::string* error);

}  // namespace norv::fwpkg

#endif
