// What the store's sources share: the one image, its layout and its byte order.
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
static_assert(CONFIG_LENGTH_OFFSET + 4 == CONFIG_MAGIC_OFFSET && CONFIG_MAGIC_OFFSET + 4 == kObjectsBegin);

// The in-memory image: loaded by config_init, edited in place by the object
// calls, sent back by config_write. Not exported under a C name.
extern unsigned char config[kSize];

// True when the magic reads least significant byte first; an image whose
// magic reads in neither order is taken as most significant first.
inline bool little_endian() {
  const unsigned char* m = config + CONFIG_MAGIC_OFFSET;
  return m[0] == (CONFIG_MAGIC & 0xFF) && m[1] == (CONFIG_MAGIC >> 8 & 0xFF) && m[2] == (CONFIG_MAGIC >> 16 & 0xFF) &&
         m[3] == CONFIG_MAGIC >> 24;
}

// The 4 bytes at off as a word in the image's byte order.
inline uint32_t get_word(size_t off) {
  const unsigned char* p = config + off;
  const bool le = little_endian();
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{p[le ? i : 3 - i]} << (8 * i);
  return v;
}

inline void put_word(size_t off, uint32_t v) {
  const bool le = little_endian();
  for (size_t i = 0; i < 4; ++i) config[off + (le ? i : 3 - i)] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace flashvars
