// sample-firmware DIR: writes a sample firmware into DIR (created when
// missing): DIR/rootfs, DIR/kernel_image, DIR/kestraA.dtb, DIR/kestraB.dtb.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "e2e/upgrade/sample_firmware.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "Usage: sample-firmware DIR\n"
                 "Write a sample firmware into DIR: the root filesystem DIR/rootfs, the kernel\n"
                 "image DIR/kernel_image and the device trees DIR/kestraA.dtb and\n"
                 "DIR/kestraB.dtb, for 'fwpkg build'. DIR must not hold them yet.\n");
    return argc == 2 ? 0 : 2;
  }
  std::string directory = argv[1];
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "sample-firmware: %s: %s\n", directory.c_str(), std::strerror(errno));
    return 1;
  }
  std::string error;
  if (!norv::upgrade_e2e::WriteSampleFirmware(directory, error)) {
    std::fprintf(stderr, "sample-firmware: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
