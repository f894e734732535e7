// The raw NAND partitions that the kernel and the device tree are written
// to with nandwrite: /dev/mtdN, an MTD character device on the board and a
// regular file holding the partition's bytes on the board simulator.
#ifndef NORV_UPGRADER_UTILS_FLASH_PARTITION_H
#define NORV_UPGRADER_UTILS_FLASH_PARTITION_H

#include <cstdint>
#include <string>

namespace norv::upgrader::utils {

// The partition's size in bytes: what MEMGETINFO reports for an MTD device,
// the length of a regular file. False, with the cause in *err, otherwise.
bool PartitionSize(const std::string& device, uint64_t* size, std::string* err);

// Reads the partition back as nandwrite lays an image out, bad erase blocks
// passed over: true when its first bytes are the image's, byte for byte.
// False, with the cause in *err, when they differ or cannot be read.
bool PartitionHolds(const std::string& device, const std::string& image, std::string* err);

}  // namespace norv::upgrader::utils

#endif
