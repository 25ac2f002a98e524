/*
 * Builds a blank configuration image in the caller's buffer: zero fill, header words, trailer,
 * then a checksum over all that precedes it.
 */
#include "config_image.h"

#include <cstring>

namespace devsim {
namespace {

void put32(unsigned char* p, uint32_t v, bool big_endian) {
  // For v = 0x0BADFACE, i = 0 takes the byte 0x0B, which lands in p[0] if big_endian and in p[3]
  // if not.
  for (int i = 0; i < 4; ++i) p[big_endian ? i : 3 - i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

}  // namespace

uint32_t config_crc32(const unsigned char* data, size_t len) {
  uint32_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc;
}

void make_config_image(unsigned char (&image)[kConfigImageSize], bool big_endian) {
  memset(image, 0, sizeof image);
  put32(image, static_cast<uint32_t>(kConfigImageSize), big_endian);
  put32(image + 4, kConfigMagic, big_endian);
  // Offset 8 holds a type byte of 0: the end of the object list.
  put32(image + kConfigImageSize - 8, kConfigTrailer, big_endian);
  // Has to come last: a later write to the bytes before this word would make it stale.
  put32(image + kConfigImageSize - 4, config_crc32(image, kConfigImageSize - 4), big_endian);
}

}  // namespace devsim
