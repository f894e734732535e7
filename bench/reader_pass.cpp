// The package reader as fwinstall uses it, for the benchmarks:
//   reader_pass PKG               parses PKG in its one pass
//   reader_pass PKG INDEX TARGET  then writes entry INDEX to TARGET in place,
//                                 its digest checked again while copying
//   reader_pass                   nothing: the program's start-up alone
// Progress goes to standard output as in fwinstall; a failure prints the
// reader's text on standard error and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "upgradeFile/upgrade_file.h"

int main(int argc, char** argv) {
  if (argc == 1) return 0;
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: reader_pass PKG [INDEX TARGET]\n");
    return 2;
  }
  norv::upgradeFile::UpgradeFile package(argv[1]);
  bool ok = package.ParseFile();
  if (ok && argc == 4) {
    ok = package.ExtractFile(static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10)), argv[3]);
  }
  if (!ok) std::fprintf(stderr, "reader_pass: %s\n", package.ErrorMessage().c_str());
  return ok ? 0 : 1;
}
