// treecheck KERNEL_IMAGE FILESYSTEM_DB: brings the root filesystem into line
// with the filesystem database and writes the kernel image to flash.
#include <malloc.h>

#include "validator/treecheck_run.h"

namespace {

// The repair decodes one content after the other, each with its own
// dictionary and a copy of its compressed data, both up to several MiB.
// glibc's sliding mmap threshold moves such blocks into the heap after the
// first large one is freed, and the heap then keeps what they leave: a
// fixed threshold hands every block of 1 MiB or more back to the system as
// it is freed. Repairing Debian trixie's tree, the x86-64 build peaks
// 4.5 MiB lower so (27.5 MiB); the armhf build's peak, about 25 MiB on the
// emulated board, is the same either way.
void ReturnLargeBlocks() {
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norv::upgrader::treecheck;
  ReturnLargeBlocks();
  return Run(argc, argv, BoardPlatform());
}
