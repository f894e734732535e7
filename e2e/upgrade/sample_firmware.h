// A small but real firmware: a root filesystem with configuration under
// /etc, a kernel module under /lib/modules/, a library with its links,
// shared data, a private directory, and the kernel and device-tree images
// that go with it. The same bytes every time.
#ifndef NORV_E2E_UPGRADE_SAMPLE_FIRMWARE_H
#define NORV_E2E_UPGRADE_SAMPLE_FIRMWARE_H

#include <string>

namespace norv::upgrade_e2e {

// Names below the output directory.
extern const char kSampleRootfs[];   // "rootfs"
extern const char kSampleKernel[];   // "kernel_image"
extern const char kSampleDtbA[];     // "kestraA.dtb"
extern const char kSampleDtbB[];     // "kestraB.dtb"
extern const char kSampleModuleVersion[];  // the kernel release under /lib/modules/

// Writes the root filesystem, the kernel image and both device trees into
// `directory`, which must not hold them yet. False, with `error`, when
// something cannot be written.
bool WriteSampleFirmware(const std::string& directory, std::string& error);

}  // namespace norv::upgrade_e2e

#endif
