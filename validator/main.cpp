// treecheck KERNEL_IMAGE FILESYSTEM_DB: brings the root filesystem into line
// with the filesystem database and writes the kernel image to flash.
#include "validator/treecheck_run.h"

int main(int argc, char** argv) {
  using namespace norv::upgrader::treecheck;
  return Run(argc, argv, BoardPlatform());
}
