// An empty bootloader configuration image, as RedBoot's config editor would
// leave it, for a simulated partition that a configuration store can load.
#pragma once

#include <cstddef>
#include <cstdint>

namespace devsim {

inline constexpr size_t kConfigImageSize = 8192;
inline constexpr uint32_t kConfigMagic = 0x0BADFACE;    // the word at offset 4
inline constexpr uint32_t kConfigTrailer = 0xDEADDEAD;  // the word 8 bytes before the end

// Fills image with a valid configuration holding no objects: the length word
// 8192 at offset 0, the magic at 4, an end of the list at 8 (the object area
// all zero), the trailer at 8184 and at 8188 the checksum (eCos cyg_crc32 of
// the 8188 bytes before it); every word in the byte order asked for.
void make_config_image(unsigned char (&image)[kConfigImageSize], bool big_endian);

// eCos's cyg_crc32: the reflected CRC-32 (polynomial 0xEDB88320) from 0,
// with no final inversion.
uint32_t config_crc32(const unsigned char* data, size_t len);

}  // namespace devsim
