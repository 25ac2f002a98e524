// What the store's sources share: the one image and its layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flashvars.h"

namespace flashvars {

inline constexpr size_t kSize = CONFIG_SIZE;
inline constexpr size_t kObjectsBegin = CONFIG_OBJECTS_OFFSET;
inline constexpr size_t kObjectsEnd = CONFIG_TRAILER_OFFSET;
inline constexpr size_t kCrcOffset = CONFIG_CRC_OFFSET;

static_assert(kObjectsBegin < kObjectsEnd && kObjectsEnd + 4 == kCrcOffset && kCrcOffset + 4 == kSize);

// The in-memory image: loaded by config_init, edited in place by the object
// calls, sent back by config_write. Not exported under a C name.
extern unsigned char config[kSize];

}  // namespace flashvars
