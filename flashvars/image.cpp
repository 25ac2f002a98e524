// The image as a whole: its checksum, loading it from flash and writing it
// back, and the byte-swap helpers offered to callers.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// The requests the flash driver knows by these numbers; PowerPC encodes
// ioctl directions differently.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__arm__) || defined(__i386__)
static_assert(MEMUNLOCK == 0x40084D06);
static_assert(MEMERASE == 0x40084D02);
static_assert(MEMGETINFO == 0x80204D01);
#endif
static_assert(sizeof(erase_info_user) == 8);

// Whether the image in memory was loaded or made, so that config_write never
// stores a half-read image, or nothing at all, under a valid checksum.
bool g_loaded = false;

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

// Where the store's messages go: standard output, or the program's handler.
void (*g_message_handler)(const char* message) = nullptr;

// Says what failed, by the handler or on standard output; the handler finds
// errno as the failed call left it.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  const int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  if (g_message_handler) {
    char text[160];
    vsnprintf(text, sizeof text, fmt, ap);
    errno = saved;
    g_message_handler(text);
  } else {
    vprintf(fmt, ap);
    putchar('\n');
  }
  va_end(ap);
  errno = saved;
}

int open_failed() {
  say("Open node [%s] fail [%d] !", CONFIG_DEVICE, errno);
  return -1;
}

// Reads or writes n bytes at the descriptor's position, going on after EINTR
// and short transfers until all are moved or the driver reports an end (0)
// or an error. Returns the bytes moved, or -1 on an error (errno says which).
template <class Move>
ssize_t move_all(Move move, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = move(done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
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

namespace flashvars {
namespace {

// Stores the checksum of everything before it, in the image's byte order.
void seal() { put_word(kCrcOffset, cyg_crc32(config, static_cast<int>(kCrcOffset))); }

bool refuse_unloaded() {
  if (g_loaded) return false;
  say("No configuration loaded !");
  return true;
}

// The bytes to erase from offset 0: whole erase blocks, enough for the image.
uint32_t erase_length(int fd) {
  mtd_info_user info{};
  uint32_t block = CONFIG_ERASE_LENGTH;
  if (ioctl(fd, MEMGETINFO, &info) == 0 && info.erasesize != 0) block = info.erasesize;
  return static_cast<uint32_t>((kSize + block - 1) / block * block);
}

// Reads the image back from the start of the partition and compares it
// with memory; a failed or short read counts as a difference.
bool verify(int fd) {
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  unsigned char chunk[512];
  size_t done = 0;
  while (done < kSize) {
    const ssize_t n = read(fd, chunk, sizeof chunk < kSize - done ? sizeof chunk : kSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || memcmp(chunk, config + done, static_cast<size_t>(n)) != 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace
}  // namespace flashvars

extern "C" int config_init(void) {
  g_loaded = false;
  Device dev{open(CONFIG_DEVICE, O_RDONLY)};
  if (dev.fd < 0) return open_failed();
  errno = 0;  // a short read sets none; print 0 rather than a stale value
  const ssize_t len = move_all([&](size_t at, size_t n) { return read(dev.fd, config + at, n); }, kSize);
  dev.close_now();
  if (len == static_cast<ssize_t>(kSize)) {
    g_loaded = true;
    return 0;
  }
  say("Read configuration fail [%d], len=%d", errno, static_cast<int>(len));
  return -1;
}

extern "C" int config_write(void) {
  if (refuse_unloaded()) return -1;
  Device dev{open(CONFIG_DEVICE, O_RDWR)};
  if (dev.fd < 0) return open_failed();

  const uint32_t length = erase_length(dev.fd);
  erase_info_user req = {0, length};
  // Flash without lock support answers EOPNOTSUPP: nothing to unlock.
  if (ioctl(dev.fd, MEMUNLOCK, &req) != 0 && errno != EOPNOTSUPP) {
    say("Unlock block fail !");
    return -1;
  }

  // Writes can end short or store damaged bytes without an error; a second
  // erase and write mends most of them, and the image in memory stays whole
  // for a later call in any case.
  for (int attempt = 0; attempt < 2; ++attempt) {
    req = {0, length};  // the driver may have changed it
    if (ioctl(dev.fd, MEMERASE, &req) != 0) {
      say("Erase block fail !");
      return -1;
    }
    if (lseek(dev.fd, 0, SEEK_SET) != 0) {
      say("Write configuration fail [%d] !", errno);
      return -1;
    }
    seal();
    errno = 0;
    if (move_all([&](size_t at, size_t n) { return write(dev.fd, config + at, n); }, kSize) < 0) {
      say("Write configuration fail [%d] !", errno);
      return -1;
    }
    if (verify(dev.fd)) return 0;
  }
  say("Verify configuration fail !");
  return -1;
}

extern "C" void config_set_message_handler(void (*handler)(const char* message)) { g_message_handler = handler; }

extern "C" int config_check(void) {
  if (std::all_of(config, config + kSize, [](unsigned char b) { return b == 0xFF; })) return CONFIG_CHECK_ERASED;
  if (get_word(CONFIG_MAGIC_OFFSET) != CONFIG_MAGIC) return CONFIG_CHECK_NO_MAGIC;
  if (get_word(CONFIG_LENGTH_OFFSET) != kSize) return CONFIG_CHECK_BAD_LENGTH;
  if (get_word(kObjectsEnd) != CONFIG_TRAILER_MAGIC) return CONFIG_CHECK_BAD_TRAILER;
  if (get_word(kCrcOffset) != cyg_crc32(config, static_cast<int>(kCrcOffset))) return CONFIG_CHECK_BAD_CHECKSUM;
  return CONFIG_CHECK_OK;
}

extern "C" int config_format(int big_endian) {
  memset(config, 0, kSize);
  // The magic goes first: it sets the order the other words are put in.
  const uint32_t m = CONFIG_MAGIC;
  for (size_t i = 0; i < 4; ++i)
    config[CONFIG_MAGIC_OFFSET + i] = static_cast<unsigned char>(m >> (big_endian ? 24 - 8 * i : 8 * i));
  put_word(CONFIG_LENGTH_OFFSET, kSize);
  put_word(kObjectsEnd, CONFIG_TRAILER_MAGIC);
  seal();
  g_loaded = true;
  return 0;
}

extern "C" int config_big_endian(void) { return little_endian() ? 0 : 1; }

extern "C" int config_load_image(const void* image, size_t len) {
  if (!image || len < kSize) return -1;
  memcpy(config, image, kSize);
  g_loaded = true;
  return 0;
}

extern "C" int config_save_image(void* image, size_t len) {
  if (!image || len < kSize) return -1;
  if (refuse_unloaded()) return -1;
  seal();
  memcpy(image, config, kSize);
  return 0;
}
