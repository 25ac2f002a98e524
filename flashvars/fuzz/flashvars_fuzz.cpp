// libFuzzer harness: an arbitrary 8192-byte image (the first 8192 bytes of
// the input, zero-padded) and a sequence of object operations (the bytes
// after it), the image check, the number calls and the name walk among them.
// After each operation: the bootloader's words and the checksum word are
// untouched, a refused call changed nothing, a read-only call changed
// nothing, and a list that was well formed (records back to back from 8,
// free part zero, keys NUL-terminated and unique) still is, with the
// operation's effect visible. Every buffer handed to the store is allocated
// to its exact size, so AddressSanitizer sees any access past it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "image_internal.h"

using flashvars::config;

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "flashvars_fuzz: %s\n", what);
  abort();
}

#define CHECK(cond)                 \
  do {                              \
    if (!(cond)) fail(#cond);       \
  } while (0)

struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
};

bool well_formed(std::vector<std::string>* keys) {
  std::set<std::string> seen;
  size_t off = CONFIG_OBJECTS_OFFSET;
  while (off < CONFIG_TRAILER_OFFSET && config[off] != 0) {
    const size_t kl = config[off + 1], ekl = config[off + 3];
    const size_t end = off + 4 + kl + ekl + static_cast<size_t>(config_length(config[off]));
    if (kl == 0 || end > CONFIG_TRAILER_OFFSET) return false;
    const char* key = reinterpret_cast<const char*>(config + off + 4);
    if (strnlen(key, kl) != kl - 1) return false;
    if (!seen.insert(std::string(key)).second) return false;
    if (keys) keys->emplace_back(key);
    off = end;
  }
  for (; off < CONFIG_TRAILER_OFFSET; ++off)
    if (config[off] != 0) return false;
  return true;
}

// The keys of the records the store can reach, for picking names that exist.
std::vector<std::string> reachable_keys() {
  std::vector<std::string> keys;
  size_t off = CONFIG_OBJECTS_OFFSET;
  while (off < CONFIG_TRAILER_OFFSET && config[off] != 0) {
    const size_t kl = config[off + 1];
    const size_t end = off + 4 + kl + config[off + 3] + static_cast<size_t>(config_length(config[off]));
    if (end > CONFIG_TRAILER_OFFSET) break;
    const char* key = reinterpret_cast<const char*>(config + off + 4);
    keys.emplace_back(key, strnlen(key, kl));
    off = end;
  }
  return keys;
}

// A name in a heap block of exactly its length + 1.
std::vector<char> pick_name(Input& in) {
  const uint8_t sel = in.byte();
  std::string name;
  if (sel & 0x80) {
    auto keys = reachable_keys();
    if (!keys.empty()) name = keys[(sel & 0x7f) % keys.size()];
  } else if (sel == 0x7f) {
    name.assign(250 + in.byte() % 10, 'n');  // around the 254-character limit
  } else {
    const size_t len = sel % 6;
    for (size_t i = 0; i < len; ++i) name += static_cast<char>('a' + in.byte() % 4);
  }
  std::vector<char> out(name.begin(), name.end());
  out.push_back('\0');
  return out;
}

bool is_string(int type) { return type == 3 || type == 4 || type == 7; }

// The word at off in the image's byte order, computed here rather than by the store.
uint32_t word_at(size_t off) {
  const bool le = config[4] == 0xCE && config[5] == 0xFA && config[6] == 0xAD && config[7] == 0x0B;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{config[off + static_cast<size_t>(le ? i : 3 - i)]} << (8 * i);
  return v;
}

// A value for a type: a string of chosen length, or the type's raw bytes.
std::vector<uint8_t> make_value(Input& in, int type) {
  std::vector<uint8_t> v;
  if (is_string(type)) {
    const uint8_t sel = in.byte();
    size_t len = sel < 0xF0 ? sel % 64 : static_cast<size_t>(config_length(type)) - 2 + (sel & 3);
    v.assign(len, static_cast<uint8_t>('A' + in.byte() % 26));
    v.push_back(0);
  } else {
    const size_t n = type == 6 ? 6 : type >= 1 && type <= 7 ? 4 : 1;
    for (size_t i = 0; i < n; ++i) v.push_back(in.byte());
  }
  return v;
}

// Buffer size config_get needs for an object of this type.
size_t get_size(int type) {
  if (is_string(type)) return static_cast<size_t>(config_length(type));
  return type == 6 ? 6 : type == 1 || type == 2 || type == 5 ? 4 : 1;
}

std::vector<uint8_t> snapshot() { return std::vector<uint8_t>(config, config + CONFIG_SIZE); }

bool same(const std::vector<uint8_t>& s) { return memcmp(s.data(), config, CONFIG_SIZE) == 0; }

bool outside_area_same(const std::vector<uint8_t>& s) {
  return memcmp(s.data(), config, CONFIG_OBJECTS_OFFSET) == 0 &&
         memcmp(s.data() + CONFIG_TRAILER_OFFSET, config + CONFIG_TRAILER_OFFSET,
                CONFIG_SIZE - CONFIG_TRAILER_OFFSET) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The dump prints; keep the fuzzer's output readable and fast.
  if (!freopen("/dev/null", "w", stdout)) fail("cannot silence stdout");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memset(config, 0, CONFIG_SIZE);
  memcpy(config, data, size < CONFIG_SIZE ? size : CONFIG_SIZE);
  Input in{data + (size < CONFIG_SIZE ? size : CONFIG_SIZE), size > CONFIG_SIZE ? size - CONFIG_SIZE : 0};
  const bool wf = well_formed(nullptr);

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const std::vector<uint8_t> before = snapshot();
    const uint8_t op = in.byte() % 9;
    std::vector<char> name = pick_name(in);
    const char* nm = name.data();
    const int found = config_type(nm);
    CHECK(same(before));
    int rc = 0;
    switch (op) {
      case 0: {  // get
        std::vector<uint8_t> buf(get_size(found));
        rc = config_get(nm, buf.data());
        CHECK(rc == (found == -1 ? -1 : 0));
        CHECK(same(before));
        if (is_string(found)) CHECK(memchr(buf.data(), 0, buf.size()) != nullptr);
        break;
      }
      case 1: {  // set
        std::vector<uint8_t> v = make_value(in, found == -1 ? 1 : found);
        rc = config_set(nm, v.data());
        if (found == -1) CHECK(rc == -1);
        if (rc == 0 && wf && (found >= 1 && found <= 7)) {
          std::vector<uint8_t> back(get_size(found));
          CHECK(config_get(nm, back.data()) == 0);
          if (is_string(found))
            CHECK(strcmp(reinterpret_cast<char*>(back.data()), reinterpret_cast<char*>(v.data())) == 0);
          else
            CHECK(memcmp(back.data(), v.data(), back.size()) == 0);
        }
        break;
      }
      case 2: {  // add
        const int type = static_cast<int8_t>(in.byte()) % 10;
        std::vector<uint8_t> v = make_value(in, type);
        rc = config_add(nm, type, v.data());
        if (found != -1 || type < 1 || type > 7) CHECK(rc == -1);
        if (rc == 0 && wf) {
          CHECK(config_type(nm) == type);
          std::vector<uint8_t> back(get_size(type));
          CHECK(config_get(nm, back.data()) == 0);
          if (is_string(type))
            CHECK(strcmp(reinterpret_cast<char*>(back.data()), reinterpret_cast<char*>(v.data())) == 0);
          else
            CHECK(memcmp(back.data(), v.data(), back.size()) == 0);
        }
        break;
      }
      case 3: {  // remove
        std::vector<std::string> keys_before;
        if (wf) well_formed(&keys_before);
        rc = config_remove(nm);
        CHECK(rc == (found == -1 ? -1 : 0));
        if (rc == 0 && wf) {
          CHECK(config_type(nm) == -1);
          std::vector<std::string> keys_after;
          CHECK(well_formed(&keys_after));
          std::vector<std::string> expect;
          for (auto& k : keys_before)
            if (k != nm) expect.push_back(k);
          CHECK(keys_after == expect);  // the others kept their order
        }
        break;
      }
      case 4:  // dump
        config_dumpall();
        CHECK(same(before));
        break;
      case 6: {  // check: one of its verdicts, agreeing with the bytes
        const int v = config_check();
        CHECK(v <= 0 && v >= CONFIG_CHECK_BAD_CHECKSUM);
        const bool erased = std::all_of(config, config + CONFIG_SIZE, [](uint8_t b) { return b == 0xFF; });
        CHECK((v == CONFIG_CHECK_ERASED) == erased);
        if (v == CONFIG_CHECK_OK) CHECK(word_at(CONFIG_CRC_OFFSET) == cyg_crc32(config, CONFIG_CRC_OFFSET));
        CHECK(same(before));
        break;
      }
      case 7: {  // numbers: only for types 1, 2, 5, in the image's byte order
        uint32_t v = 0xA5A5A5A5u;
        const bool word = found == 1 || found == 2 || found == 5;
        rc = config_get_u32(nm, &v);
        CHECK(rc == (word ? 0 : -1));
        CHECK(same(before));
        if (!word) {
          CHECK(v == 0xA5A5A5A5u);
          CHECK(config_set_u32(nm, 1) == -1);
          break;
        }
        uint32_t nv = 0;
        for (int i = 0; i < 4; ++i) nv = nv << 8 | in.byte();
        rc = config_set_u32(nm, nv);
        CHECK(rc == 0);
        uint32_t back = ~nv;
        CHECK(config_get_u32(nm, &back) == 0 && back == nv);
        uint8_t raw[4];
        CHECK(config_get(nm, raw) == 0);
        const bool le = config_big_endian() == 0;
        for (int i = 0; i < 4; ++i) CHECK(raw[i] == static_cast<uint8_t>(nv >> (le ? 8 * i : 24 - 8 * i)));
        break;
      }
      case 8: {  // the name walk: the reachable keys, in order, with their enable keys
        const auto keys = reachable_keys();
        char buf[CONFIG_NAME_MAX + 2];
        size_t i = 0;
        for (; config_name(static_cast<int>(i), buf, sizeof buf) == 0; ++i) {
          CHECK(i < keys.size() && keys[i] == buf);
          char key[CONFIG_NAME_MAX + 2];
          int sense = -1;
          if (config_enable(buf, key, sizeof key, &sense) == 0) CHECK(sense >= 0 && sense <= 255);
        }
        CHECK(i == keys.size());
        CHECK(config_name(0, nullptr, 1) == -1 && config_get_u32(nm, nullptr) == -1);
        CHECK(same(before));
        break;
      }
      default:  // lengths, null arguments
        CHECK(config_length(static_cast<int8_t>(in.byte())) >= 0);
        CHECK(config_type(nullptr) == -1 && config_get(nm, nullptr) == -1 && config_set(nullptr, nm) == -1 &&
              config_add(nm, 1, nullptr) == -1 && config_remove(nullptr) == -1);
        CHECK(same(before));
        break;
    }
    if (rc == -1) CHECK(same(before));
    CHECK(outside_area_same(before));
    if (wf) CHECK(well_formed(nullptr));
  }
  return 0;
}
