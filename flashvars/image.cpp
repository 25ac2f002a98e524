// The image as a whole: its checksum, loading it from flash and writing it
// back, and the byte-swap helpers offered to callers.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "image_internal.h"

namespace flashvars {

alignas(4) unsigned char config[kSize];

namespace {

// Entry n is the CRC of the byte n, least significant bit first.
constexpr std::array<uint32_t, 256> make_crc32_tab() {
  std::array<uint32_t, 256> tab{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tab[n] = c;
  }
  return tab;
}

constexpr std::array<uint32_t, 256> crc32_tab = make_crc32_tab();
static_assert(crc32_tab[0] == 0 && crc32_tab[1] == 0x77073096u && crc32_tab[255] == 0x2D02EF8Du);

constexpr erase_info_user kEraseBlock = {0, CONFIG_ERASE_LENGTH};

// The requests the flash driver knows by these numbers; PowerPC encodes
// ioctl directions differently.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__arm__) || defined(__i386__)
static_assert(MEMUNLOCK == 0x40084D06);
static_assert(MEMERASE == 0x40084D02);
#endif
static_assert(sizeof(erase_info_user) == 8);

// Closes the descriptor on every way out.
struct Device {
  int fd;
  ~Device() {
    if (fd >= 0) close(fd);
  }
  void close_now() {
    close(fd);
    fd = -1;
  }
};

int open_failed() {
  printf("Open node [%s] fail [%d] !\n", CONFIG_DEVICE, errno);
  return -1;
}

}  // namespace
}  // namespace flashvars

using namespace flashvars;

extern "C" uint32_t cyg_crc32_accumulate(uint32_t crc, const void* s, int len) {
  const auto* p = static_cast<const unsigned char*>(s);
  for (int i = 0; i < len; ++i) crc = crc32_tab[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

extern "C" uint32_t cyg_crc32(const void* s, int len) { return cyg_crc32_accumulate(0, s, len); }

extern "C" uint16_t swab16(uint16_t x) { return static_cast<uint16_t>((x & 0xFF) << 8 | (x & 0xFF00) >> 8); }

extern "C" uint32_t swab32(uint32_t x) {
  return (x & 0xFFu) << 24 | (x & 0xFF00u) << 8 | (x & 0xFF0000u) >> 8 | (x & 0xFF000000u) >> 24;
}

extern "C" int config_init(void) {
  Device dev{open(CONFIG_DEVICE, O_RDWR)};
  if (dev.fd < 0) return open_failed();
  errno = 0;  // a short read sets none; print 0 rather than a stale value
  ssize_t len = read(dev.fd, config, kSize);
  dev.close_now();
  if (len == static_cast<ssize_t>(kSize)) return 0;
  printf("Read configuration fail [%d], len=%d\n", errno, static_cast<int>(len));
  return -1;
}

extern "C" int config_write(void) {
  Device dev{open(CONFIG_DEVICE, O_RDWR)};
  if (dev.fd < 0) return open_failed();

  erase_info_user req = kEraseBlock;
  if (ioctl(dev.fd, MEMUNLOCK, &req) != 0) {
    printf("Unlock block fail !\n");
    return -1;
  }
  req = kEraseBlock;  // the driver may have changed it
  if (ioctl(dev.fd, MEMERASE, &req) != 0) {
    printf("Erase block fail !\n");
    return -1;
  }

  // Most significant byte first on every host: the device's native order,
  // and what its bootloader checks when the image was made on a PC.
  const uint32_t crc = cyg_crc32(config, static_cast<int>(kCrcOffset));
  for (size_t i = 0; i < 4; ++i) config[kCrcOffset + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));

  errno = 0;  // a short write sets none
  ssize_t n = write(dev.fd, config, kSize);
  if (n != static_cast<ssize_t>(kSize)) {
    // Fewer bytes than the image leave a truncated configuration on flash.
    printf("Write configuration fail [%d] !\n", errno);
    return -1;
  }
  return 0;
}
