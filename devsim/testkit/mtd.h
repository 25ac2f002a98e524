// Test-side helpers for the simulated MTD partition /dev/mtd5. Its faults
// are switched by name: set_fault(dev, "mtd5", "short-write", 4096).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "testkit.h"

namespace devsim::testkit {

// Gives the device a fresh partition of size bytes: erased, then contents
// laid over its start, as a flash programmer would leave it.
void mtd_create(SimDevice& dev, uint32_t size = kMtdEraseSize, const std::vector<uint8_t>& contents = {});

// The partition's bytes [offset, offset + length), read from its image
// without going through the simulated node (no events, no faults).
std::vector<uint8_t> mtd_contents(SimDevice& dev, size_t offset = 0, size_t length = SIZE_MAX);

// Switches every MTD fault off.
void mtd_clear_faults(SimDevice& dev);

}  // namespace devsim::testkit
