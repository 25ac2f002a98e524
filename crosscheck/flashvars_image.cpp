// flashvars_image [--expect SHA256]
//
// Loads a fixed configuration image from the simulated /dev/mtd5, applies a
// fixed sequence of edits to objects whose values are byte strings (so no
// step depends on the processor's byte order), writes it back and prints the
// SHA-256 of the 8192 bytes that reached the flash. Every architecture must
// print the same digest: the test suite of each build, native and cross,
// checks it against the one digest given with --expect.
//
// It also checks that the checksum word lies most significant byte first,
// against a bitwise CRC computed here without the store's table.
#include <flashvars.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mtd.h"
#include "testkit.h"

namespace {

constexpr size_t kImage = 8192;
// Last four bytes of the image; the checksum stored here covers bytes 0 to 8187, so the trailer
// word at 8184 is included and the checksum itself is not.
constexpr size_t kCrcAt = 8188;

// ---- SHA-256 (FIPS 180-4), enough for one small buffer.
std::string sha256(const std::vector<uint8_t>& data) {
  static constexpr std::array<uint32_t, 64> k{
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // n must stay between 1 and 31: with 0, the left shift would be by 32, which is undefined for a
  // 32-bit value. The callers use 2 to 25.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };

  std::vector<uint8_t> msg = data;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Padding is one 0x80 byte, then zeros until 8 bytes are left in a block for the bit length. An
  // 8192-byte image grows to 8193, then 8248, then 8256 bytes, which is 129 whole blocks.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  // The length goes in most significant byte first, by shifts, so the host's byte order plays no
  // part: 65536 bits become 00 00 00 00 00 01 00 00.
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(bits >> (8 * i)));

  for (size_t block = 0; block < msg.size(); block += 64) {
    std::array<uint32_t, 64> w{};
    for (size_t i = 0; i < 16; ++i) {
      const uint8_t* p = &msg[block + 4 * i];
      // Each byte is widened to uint32_t before the shift; a plain uint8_t would be promoted to
      // int, and a byte of 0x80 or more would not fit in it after a shift by 24.
      w[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
    }
    for (size_t i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // These names refer to a copy of h, so h keeps the state from before this block until the
    // additions at the end of the loop.
    auto [a, b, c, d, e, f, g, hh] = h;
    for (size_t i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's value before that neighbour is
      // overwritten, and e needs the old d.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::array<uint32_t, 8> add{a, b, c, d, e, f, g, hh};
    for (size_t i = 0; i < 8; ++i) h[i] += add[i];
  }
  std::string hex;
  char buf[9];
  for (uint32_t v : h) {
    // The zero padding keeps leading zeros, so the digest is always 64 lower-case digits; buf
    // holds 8 of them and the NUL.
    snprintf(buf, sizeof buf, "%08x", v);
    hex += buf;
  }
  return hex;
}

// The store's checksum, bit by bit: reflected polynomial 0xEDB88320, no
// inversion on entry or exit.
uint32_t crc_bitwise(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // Both halves read crc as it was before the step, so the polynomial is applied when the bit
    // just shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1u ? 0xEDB88320u : 0u);
  }
  return crc;
}

// ---- The image on flash before the run: the bootloader's words, and a list
// with string, byte-string and enable-key records.
void put_record(std::vector<uint8_t>& img, size_t& at, uint8_t type, const char* key, uint8_t sense,
                const char* enable_key, const void* value, size_t value_len, size_t slot) {
  // Both stored lengths count the NUL. Without an enable key the length is 0 and the value follows
  // the key directly.
  const size_t klen = strlen(key) + 1;
  const size_t elen = enable_key ? strlen(enable_key) + 1 : 0;
  img[at] = type;
  img[at + 1] = static_cast<uint8_t>(klen);
  img[at + 2] = sense;
  img[at + 3] = static_cast<uint8_t>(elen);
  memcpy(&img[at + 4], key, klen);
  if (elen) memcpy(&img[at + 4 + klen], enable_key, elen);
  memcpy(&img[at + 4 + klen + elen], value, value_len);
  // Moves on by the whole slot, not by value_len, and the rest of the slot keeps the image's
  // zeros. Nothing is checked here, so value_len must not exceed slot and the record must fit in
  // img. For boot_script at offset 8 the step is 4 + 12 + 0 + 4 = 20, so the next record starts at
  // 28.
  at += 4 + klen + elen + slot;
}

std::vector<uint8_t> initial_image() {
  std::vector<uint8_t> img(kImage, 0);
  const uint8_t head[8] = {0x0b, 0xad, 0xfa, 0xce, 0x00, 0x00, 0x10, 0x00};
  memcpy(&img[0], head, sizeof head);
  const uint8_t trailer[4] = {0x0b, 0xad, 0xfa, 0xce};
  memcpy(&img[8184], trailer, sizeof trailer);
  // These bytes are not computed from the image, yet config_init must still return 0 with them in
  // place.
  const uint8_t stale_crc[4] = {0xde, 0xad, 0xbe, 0xef};  // whatever was there
  memcpy(&img[kCrcAt], stale_crc, sizeof stale_crc);

  // The list starts right after the 8 head bytes. The seven records end at offset 950, far below
  // the trailer at 8184, and the zeros in between stay as they are.
  size_t at = 8;
  const uint8_t ip[4] = {127, 0, 127, 254};
  const uint8_t mac[6] = {0x00, 0x90, 0xe8, 0x12, 0x34, 0x56};
  put_record(img, at, 1, "boot_script", 0, nullptr, "\x01\x00\x00\x00", 4, 4);
  put_record(img, at, 4, "boot_script_data", 1, "boot_script", "fis load kernel\nexec", 21, 512);
  put_record(img, at, 2, "boot_script_timeout", 1, "boot_script", "\x00\x00\x00\x0a", 4, 4);
  put_record(img, at, 5, "bootp_my_ip", 0, "bootp", ip, sizeof ip, 4);
  put_record(img, at, 6, "net_mac", 0, nullptr, mac, sizeof mac, 8);
  put_record(img, at, 3, "console_baud_text", 0, nullptr, "115200", 7, 128);
  put_record(img, at, 7, "fis_name", 0, nullptr, "RedBoot", 8, 128);
  return img;
}

// ---- The edits, each with the result it must give.
struct Step {
  const char* what;
  int got;
  int want;
};

// The calls run in the order written, and later steps depend on earlier ones, so moving one can
// change its result or the digest. By the time the list is returned every edit has been made; main
// only compares the results.
std::vector<Step> edit() {
  const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
  const uint8_t mask[4] = {255, 255, 255, 0};
  const uint8_t gw[4] = {127, 0, 0, 1};
  std::string long_text(300, 'x');
  // A repeating alphabet instead of one letter, so that text shifted or cut inside the record
  // shows up in the later strcmp.
  for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);
  const std::string max_text(127, 'M');  // a full type-3 slot with its NUL

  char buf[512] = {};
  std::vector<Step> s;
  s.push_back({"set boot_script_data", config_set("boot_script_data", "fis load linux\nexec -c console=ttyM0"), 0});
  s.push_back({"set console_baud_text", config_set("console_baud_text", "9600"), 0});
  s.push_back({"set net_mac", config_set("net_mac", mac), 0});
  s.push_back({"remove bootp_my_ip", config_remove("bootp_my_ip"), 0});
  s.push_back({"add bootp_my_ip_mask", config_add("bootp_my_ip_mask", 5, mask), 0});
  s.push_back({"add bootp_my_gateway_ip", config_add("bootp_my_gateway_ip", 1, gw), 0});
  s.push_back({"add motd", config_add("motd", 4, long_text.c_str()), 0});
  s.push_back({"add hostname", config_add("hostname", 3, max_text.c_str()), 0});
  // Must be refused: fis_name is already in the initial image, and asking for a different type
  // does not make it a new key.
  s.push_back({"add fis_name again", config_add("fis_name", 3, "other"), -1});
  // Two other records name boot_script as their enable key. Reading boot_script_timeout below
  // shows that such a record outlives the key it refers to.
  s.push_back({"remove boot_script", config_remove("boot_script"), 0});
  s.push_back({"add alias", config_add("alias", 7, "field unit 7"), 0});
  s.push_back({"set fis_name", config_set("fis_name", "FieldKit"), 0});
  s.push_back({"get boot_script_timeout", config_get("boot_script_timeout", buf), 0});
  s.push_back({"timeout kept", memcmp(buf, "\x00\x00\x00\x0a", 4), 0});
  s.push_back({"get motd", config_get("motd", buf), 0});
  s.push_back({"motd kept", strcmp(buf, long_text.c_str()), 0});
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const char* expect = nullptr;
  if (argc == 3 && !strcmp(argv[1], "--expect")) {
    expect = argv[2];
  } else if (argc != 1) {
    fprintf(stderr, "usage: %s [--expect SHA256]\n", argv[0]);
    return 2;
  }

  devsim::testkit::SimDevice dev;
  // The partition has to hold the image before config_init loads it.
  devsim::testkit::mtd_create(dev, devsim::kMtdEraseSize, initial_image());

  int failed = 0;
  if (config_init() != 0) {
    fprintf(stderr, "config_init failed\n");
    return 1;
  }
  // A wrong result is reported but does not stop the run, so the image is still written and its
  // digest printed.
  for (const Step& s : edit()) {
    if (s.got != s.want) {
      fprintf(stderr, "%s: got %d, want %d\n", s.what, s.got, s.want);
      failed = 1;
    }
  }
  if (config_write() != 0) {
    fprintf(stderr, "config_write failed\n");
    return 1;
  }

  const std::vector<uint8_t> img = devsim::testkit::mtd_contents(dev, 0, kImage);
  // Checked first because the code below reads up to byte 8191 of img without further tests.
  if (img.size() != kImage) {
    fprintf(stderr, "the partition holds %zu bytes, not %zu\n", img.size(), kImage);
    return 1;
  }
  const uint32_t crc = crc_bitwise(img.data(), kCrcAt);
  // Taken apart by shifts rather than copied from memory, so the expected bytes are the same on
  // every processor: 0x12345678 gives 12 34 56 78.
  const uint8_t msb_first[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  if (memcmp(&img[kCrcAt], msb_first, 4) != 0) {
    fprintf(stderr, "checksum at %zu is %02x %02x %02x %02x, want %08x most significant byte first\n", kCrcAt,
            img[kCrcAt], img[kCrcAt + 1], img[kCrcAt + 2], img[kCrcAt + 3], crc);
    failed = 1;
  }

  const std::string digest = sha256(img);
  printf("%s\n", digest.c_str());
  // A plain text comparison, so the expected digest must be in lower case. Without --expect the
  // digest is only printed, and the exit status reflects the other checks.
  if (expect && digest != expect) {
    fprintf(stderr, "image digest %s, want %s\n", digest.c_str(), expect);
    failed = 1;
  }
  return failed;
}
