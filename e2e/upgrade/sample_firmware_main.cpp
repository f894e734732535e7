// sample-firmware [--version 1|2] DIR: writes a sample firmware into DIR
// (created when missing): DIR/rootfs, DIR/kernel_image, DIR/kestraA.dtb,
// DIR/kestraB.dtb.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "e2e/upgrade/sample_firmware.h"

namespace {

const char kUsage[] =
    "Usage: sample-firmware [--version 1|2] DIR\n"
    "Write a sample firmware into DIR: the root filesystem DIR/rootfs, the kernel\n"
    "image DIR/kernel_image and the device trees DIR/kestraA.dtb and\n"
    "DIR/kestraB.dtb, for 'fwpkg build'. DIR must not hold them yet. Version 2\n"
    "(the default) upgrades version 1: some files change, some stay, a mode\n"
    "changes, a link leads elsewhere and a directory is new.\n";

// Hands the status back so that main can print and return in one statement: 0 on stdout for
// requested help, 2 on stderr for wrong arguments.
int Usage(FILE* out, int status) {
  std::fputs(kUsage, out);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return Usage(stdout, 0);
  int version = 2;
  // Only the exact strings "1" and "2" pass, so subtracting '0' from the first character gives the
  // whole number.
  if (argc == 4 && std::strcmp(argv[1], "--version") == 0 &&
      (std::strcmp(argv[2], "1") == 0 || std::strcmp(argv[2], "2") == 0)) {
    version = argv[2][0] - '0';
  } else if (argc != 2) {
    return Usage(stderr, 2);
  }
  // DIR is the last argument in both accepted forms.
  std::string directory = argv[argc - 1];
  // Only the last component is created; a missing parent is an error. EEXIST also covers a path
  // that is no directory, which then fails when the rootfs is made below it.
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "sample-firmware: %s: %s\n", directory.c_str(), std::strerror(errno));
    return 1;
  }
  std::string error;
  if (!norv::upgrade_e2e::WriteSampleFirmware(directory, version, error)) {
    std::fprintf(stderr, "sample-firmware: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
