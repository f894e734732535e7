// A small but real firmware: a root filesystem with configuration under
// /etc, a kernel module under /lib/modules/, a library with its links,
// shared data, a private directory, and the kernel and device-tree images
// that go with it. The same bytes every time.
//
// Version 2 upgrades version 1: its release text, configuration, kernel
// module and kernel are newer, its library is 1.2.0 beside 1.1.0 (the link
// libnorvcfg.so.1 leads to the new one), the status script gets its
// execute bits and usr/share/norv/locale/de is new; the rest is the same.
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

// Writes the root filesystem, the kernel image and both device trees of
// version 1 or 2 into `directory`, which must not hold them yet. False,
// with `error`, when something cannot be written.
bool WriteSampleFirmware(const std::string& directory, int version, std::string& error);

}  // namespace norv::upgrade_e2e

#endif
