// The simulated MTD partition "/dev/mtd5": a NOR flash partition backed by
// the image file named here (normally DIR/mtd5.img). The file holds exactly
// the partition's bytes; the driver keeps NOR rules on it (erase sets whole
// erase blocks to 0xFF, programming can only clear bits).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "node_faults.h"

namespace devsim {

inline constexpr uint32_t kMtdEraseSize = 0x20000;            // one NOR erase block, 128 KiB
inline constexpr uint32_t kMtdMinSize = kMtdEraseSize;        // the partition holds at least one block
inline constexpr uint32_t kMtdMaxSize = 64u << 20;            // keeps image files small
inline constexpr const char* kMtdImageName = "mtd5.img";      // in the state directory

// Faults of the driver's own calls. A toggle's slot holds the errno the call
// then fails with; a count's slot holds its byte limit + 1.
inline constexpr FaultSpec kMtdFaults[] = {
    {"unlock", FaultArg::toggle, EIO, 0, "on|off", "MEMUNLOCK fails with EIO"},
    {"erase", FaultArg::toggle, EIO, 0, "on|off", "MEMERASE fails with EIO, the flash untouched"},
    {"write", FaultArg::toggle, EIO, 0, "on|off", "write fails with EIO, nothing written"},
    {"short-read", FaultArg::count, 0, static_cast<int32_t>(kMtdMaxSize), "BYTES|off",
     "each read moves at most BYTES"},
    {"short-write", FaultArg::count, 0, static_cast<int32_t>(kMtdMaxSize), "BYTES|off",
     "each write moves at most BYTES"},
};

using MtdFaults = FaultSlots<fault_count(kMtdFaults)>;

struct MtdState {
  NodeFaults faults;
  MtdFaults mtd_faults;
  std::atomic<int32_t> present;  // 1 once image_path and size are valid
  std::atomic<uint32_t> size;    // bytes of the partition
  char image_path[1024];
};

// Makes dir/mtd5.img a fresh partition of size bytes (a multiple of the erase
// block, within kMtdMinSize..kMtdMaxSize): erased, then the first len bytes of
// data laid over its start (len <= size). Publishes it in st. A descriptor
// open on an earlier image keeps that image. Returns 0 or an errno value
// (EINVAL for a bad size or len); on failure st is left as it was.
int mtd_make_image(MtdState& st, const char* dir, uint32_t size, const void* data, size_t len);

// Withdraws the partition (its node then is missing) and removes the image file.
void mtd_remove_image(MtdState& st);

}  // namespace devsim
