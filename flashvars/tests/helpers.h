// Shared by the store's tests: images laid out the way the bootloader lays
// them out, loading them through the simulated flash, and capturing what the
// store prints.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>
#if FVTEST_HAVE_ZLIB
#include <zlib.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flashvars.h"
#include "mtd.h"
#include "testkit.h"

namespace fvtest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kKey1 = 0x0BADFACE;
inline constexpr uint32_t kKey2 = 0xDEADDEAD;

// The checksum the bootloader computes, from zlib rather than the store:
// CRC-32 from 0 without the final inversion. Targets without a zlib of
// their own (cross builds) compute it bit by bit instead.
inline uint32_t oracle_crc(const uint8_t* p, size_t n) {
#if FVTEST_HAVE_ZLIB
  return ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, p, static_cast<uInt>(n)));
#else
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1u ? 0xEDB88320u : 0u);
  }
  return crc;
#endif
}

inline uint32_t get_be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

inline void put_be32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline Bytes be32(uint32_t v) {
  Bytes b(4);
  put_be32(b, 0, v);
  return b;
}

inline Bytes text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// A big-endian image as the bootloader writes it: length, key 1, the
// records, key 2 at 8184, and its checksum.
class Image {
 public:
  explicit Image(bool headers = true) : bytes(CONFIG_SIZE, 0) {
    if (!headers) return;
    put_be32(bytes, 0, CONFIG_SIZE);
    put_be32(bytes, 4, kKey1);
    put_be32(bytes, CONFIG_TRAILER_OFFSET, kKey2);
  }

  // Appends a record; value is copied into a slot of the type's size.
  Image& add(int type, const std::string& key, const Bytes& value, const std::string& enable_key = "",
             uint8_t sense = 0) {
    size_t slot = static_cast<size_t>(config_length(type));
    uint8_t* r = &bytes[at];
    r[0] = static_cast<uint8_t>(type);
    r[1] = static_cast<uint8_t>(key.size() + 1);
    r[2] = sense;
    r[3] = static_cast<uint8_t>(enable_key.empty() ? 0 : enable_key.size() + 1);
    size_t p = at + 4;
    memcpy(&bytes[p], key.c_str(), key.size() + 1);
    p += key.size() + 1;
    if (!enable_key.empty()) memcpy(&bytes[p], enable_key.c_str(), enable_key.size() + 1);
    p += r[3];
    offsets.push_back(at);
    memcpy(&bytes[p], value.data(), std::min(value.size(), slot));
    at = p + slot;
    return *this;
  }

  Bytes sealed() const {
    Bytes b = bytes;
    put_be32(b, CONFIG_CRC_OFFSET, oracle_crc(b.data(), CONFIG_CRC_OFFSET));
    return b;
  }

  Bytes bytes;
  size_t at = CONFIG_OBJECTS_OFFSET;  // where the next record goes
  std::vector<size_t> offsets;        // where each record went
};

// The device's configuration as a typical unit ships: boot script enabled,
// a static IP address, its Ethernet address, console speed and two strings.
inline Image typical_image() {
  Image img;
  img.add(CONFIG_WORD_1, "boot_script", be32(1))
      .add(CONFIG_LONG_TEXT_4, "boot_script_data", text("fis load -b 0x1000000 zImage\nexec -c \"console=ttyS0\"\n"),
           "boot_script", 1)
      .add(CONFIG_WORD_2, "boot_script_timeout", be32(3), "boot_script", 1)
      .add(CONFIG_WORD_1, "bootp", be32(0))
      .add(CONFIG_WORD_5, "bootp_my_ip", {127, 0, 127, 254}, "bootp", 0)
      .add(CONFIG_SIX_BYTES_6, "enet0_esa", {0x00, 0x90, 0xe8, 0x12, 0x34, 0x56})
      .add(CONFIG_WORD_2, "console_baud_rate", be32(115200))
      .add(CONFIG_TEXT_3, "hostname", text("fieldkit-01"))
      .add(CONFIG_TEXT_7, "net_device", text("eth0"));
  return img;
}

// Puts bytes at the start of a fresh simulated partition and loads them.
inline int load(devsim::testkit::SimDevice& dev, const Bytes& image, uint32_t size = devsim::kMtdEraseSize) {
  devsim::testkit::mtd_create(dev, size, image);
  return config_init();
}

// What fn printed to standard output.
inline std::string capture(const std::function<void()>& fn) {
  fflush(stdout);
  FILE* tmp = tmpfile();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(tmp), STDOUT_FILENO);
  fn();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

// The in-memory image as the next write will send it, read back from flash.
inline Bytes written(devsim::testkit::SimDevice& dev) { return devsim::testkit::mtd_contents(dev, 0, CONFIG_SIZE); }

}  // namespace fvtest
