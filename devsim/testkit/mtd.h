// Test-side helpers for the simulated MTD partition /dev/mtd5. Its faults
// are switched by name: set_fault(dev, "mtd5", "short-write", 4096).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testkit.h"

namespace devsim::testkit {

// Gives the device a fresh partition of size bytes in erase blocks of
// erase_size (one of kMtdEraseSizes): erased, then contents laid over its
// start, as a flash programmer would leave it.
void mtd_create(SimDevice& dev, uint32_t size = kMtdEraseSize, const std::vector<uint8_t>& contents = {},
                uint32_t erase_size = kMtdEraseSize);

// An empty, valid bootloader configuration (8192 bytes: length word, magic
// 0x0BADFACE, end of list, trailer 0xDEADDEAD, checksum), its words in the
// order asked for; as "devsim mtd create --config" lays it down.
std::vector<uint8_t> empty_config_image(bool big_endian = true);

// The partition's bytes [offset, offset + length), read from its image
// without going through the simulated node (no events, no faults).
std::vector<uint8_t> mtd_contents(SimDevice& dev, size_t offset = 0, size_t length = SIZE_MAX);
// The same of a device that st maps (one the devsim tool brought up, say).
std::vector<uint8_t> mtd_contents_of(State& st, size_t offset = 0, size_t length = SIZE_MAX);

// Switches every MTD fault off.
void mtd_clear_faults(SimDevice& dev);

}  // namespace devsim::testkit
