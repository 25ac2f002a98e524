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

inline constexpr uint32_t kMtdEraseSize = 0x20000;            // one NOR erase block, 128 KiB, by default
inline constexpr uint32_t kMtdEraseSizes[] = {0x10000, 0x20000, 0x40000};  // the sizes a partition may have
inline constexpr uint32_t kMtdMaxSize = 64u << 20;            // keeps image files small
inline constexpr const char* kMtdImageName = "mtd5.img";      // in the state directory

// Faults of the driver's own calls. A toggle's slot holds the errno the call
// then fails with; a count's slot holds its argument + 1.
inline constexpr FaultSpec kMtdFaults[] = {
    {"unlock", FaultArg::toggle, EIO, 0, "on|off", "MEMUNLOCK fails with EIO"},
    {"unlock-unsupported", FaultArg::toggle, EOPNOTSUPP, 0, "on|off",
     "MEMUNLOCK, MEMLOCK, MEMISLOCKED fail with EOPNOTSUPP (no lock support)"},
    {"erase", FaultArg::toggle, EIO, 0, "on|off", "MEMERASE fails with EIO, the flash untouched"},
    {"write", FaultArg::toggle, EIO, 0, "on|off", "write fails with EIO, nothing written"},
    {"read", FaultArg::toggle, EIO, 0, "on|off", "read fails with EIO"},
    {"getinfo", FaultArg::toggle, ENOTTY, 0, "on|off",
     "MEMGETINFO fails with ENOTTY, as on a driver that does not answer it"},
    {"short-read", FaultArg::count, 0, static_cast<int32_t>(kMtdMaxSize), "BYTES|off",
     "each read moves at most BYTES"},
    {"read-end", FaultArg::count, 0, static_cast<int32_t>(kMtdMaxSize), "OFFSET|off",
     "reads find the end at OFFSET, as if the partition ended there"},
    {"short-write", FaultArg::count, 0, static_cast<int32_t>(kMtdMaxSize), "BYTES|off",
     "each write moves at most BYTES"},
    {"write-damage", FaultArg::count, 0, static_cast<int32_t>(kMtdMaxSize), "OFFSET|off",
     "written bytes at OFFSET and past land as 0x00; the write reports success"},
    {"write-lost", FaultArg::count, 0, static_cast<int32_t>(kMtdMaxSize), "OFFSET|off",
     "written bytes at OFFSET and past are not stored; the write reports success"},
    {"write-delay", FaultArg::count, 0, 60000, "MS|off", "each write waits MS milliseconds before it stores anything"},
    {"damage-times", FaultArg::count, 0, 1000000, "N|off",
     "write-damage and write-lost alter only the next N writes (off: every write)"},
};

using MtdFaults = FaultSlots<fault_count(kMtdFaults)>;

struct MtdState {
  NodeFaults faults;
  MtdFaults mtd_faults;
  std::atomic<int32_t> present;  // 1 once image_path and size are valid
  std::atomic<uint32_t> size;    // bytes of the partition
  std::atomic<uint32_t> erase_size;  // bytes of one erase block, one of kMtdEraseSizes
  char image_path[1024];
};

// True for an erase block size in kMtdEraseSizes.
bool mtd_erase_size_ok(uint32_t erase_size);

// True for a partition size the driver takes with that erase block: a whole
// number of blocks, at least one, at most kMtdMaxSize.
bool mtd_size_ok(uint64_t size, uint32_t erase_size);

// Makes dir/mtd5.img a fresh partition of size bytes in blocks of erase_size
// (as mtd_size_ok): erased, then the first len bytes of data laid over its
// start (len <= size). Publishes it in st. A descriptor open on an earlier
// image keeps that image. Returns 0 or an errno value (EINVAL for a bad size
// or len); on failure st is left as it was.
int mtd_make_image(MtdState& st, const char* dir, uint32_t size, uint32_t erase_size, const void* data,
                   size_t len);

// Withdraws the partition (its node then is missing) and removes the image file.
void mtd_remove_image(MtdState& st);

}  // namespace devsim
