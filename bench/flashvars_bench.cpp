// The configuration store against bare code doing the same work: the
// checksum against a plain table loop; lookups and edits on a full image
// against a bare walk over the same records; config_write on the simulated
// partition against the bare open, unlock, erase, write and close on the
// same node.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "flashvars.h"
#include "gb_pairs.h"
#include "mtd.h"

namespace {

// ---- The bare baselines ------------------------------------------------

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
constexpr auto kTable = make_table();

uint32_t bare_crc(const uint8_t* p, size_t n) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

// A copy of the image laid out like the store's, walked the same way.
uint8_t g_bare[CONFIG_SIZE];

size_t slot_size(int type) {
  static constexpr int kSlot[] = {0, 4, 4, 128, 512, 4, 8, 128};
  return type >= 1 && type <= 7 ? static_cast<size_t>(kSlot[type]) : 0;
}
size_t record_size(size_t at) {
  return 4u + size_t{g_bare[at + 1]} + size_t{g_bare[at + 3]} + slot_size(g_bare[at]);
}
// Offset of the record named name, or 0.
size_t bare_find(const char* name) {
  for (size_t at = CONFIG_OBJECTS_OFFSET; at < CONFIG_TRAILER_OFFSET && g_bare[at]; at += record_size(at))
    if (strcmp(reinterpret_cast<const char*>(g_bare + at + 4), name) == 0) return at;
  return 0;
}
// One walk: the record named name (0 if none) and the end of the list.
void bare_walk(const char* name, size_t* found, size_t* end) {
  *found = 0;
  size_t at = CONFIG_OBJECTS_OFFSET;
  for (; at < CONFIG_TRAILER_OFFSET && g_bare[at]; at += record_size(at))
    if (!*found && strcmp(reinterpret_cast<const char*>(g_bare + at + 4), name) == 0) *found = at;
  *end = at;
}
void bare_remove(const char* name) {
  size_t at, end;
  bare_walk(name, &at, &end);
  if (!at) return;
  size_t len = record_size(at);
  memmove(g_bare + at, g_bare + at + len, end - at - len);
  memset(g_bare + end - len, 0, len);
}
void bare_add(const char* name, const void* value) {  // type 1, no enable key
  size_t dup, at;
  bare_walk(name, &dup, &at);
  size_t klen = strlen(name) + 1;
  if (dup || at + 4 + klen + 4 > CONFIG_TRAILER_OFFSET) return;
  g_bare[at] = 1;
  g_bare[at + 1] = static_cast<uint8_t>(klen);
  memcpy(g_bare + at + 4, name, klen);
  memcpy(g_bare + at + 4 + klen, value, 4);
}

// ---- The image -----------------------------------------------------------

std::vector<std::string> g_names;  // of the full image, in the order added

// Taking the first object out and adding it again moves it to the end, so
// each image's list is a rotation of g_names; rot counts the moves.
struct Order {
  size_t rot = 0;
  const char* first() const { return g_names[rot % g_names.size()].c_str(); }
  const char* last() const { return g_names[(rot + g_names.size() - 1) % g_names.size()].c_str(); }
};
Order g_fk, g_bare_order;

void fill_image() {
  g_names.clear();
  for (int i = 0;; ++i) {
    char name[16];
    snprintf(name, sizeof name, "var%04d", i);
    uint32_t v = static_cast<uint32_t>(i);
    if (config_add(name, CONFIG_WORD_1, &v) != 0) break;
    bare_add(name, &v);
    g_names.push_back(name);
  }
  if (g_names.size() < 100) bench::die("the image took only %zu objects", g_names.size());
}

template <class Fn>
void loop(benchmark::State& s, Fn fn) {
  for (auto _ : s) fn();
}

// Short runs, many repetitions: the medians come from the repetitions.
template <class Fn>
void add(const std::string& name, Fn fn) {
  benchmark::RegisterBenchmark(name.c_str(), fn)->MinTime(0.05);
}

void register_all() {
  static std::vector<uint8_t> data(CONFIG_CRC_OFFSET, 0x5A);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131u + 7u);
  add("crc|fieldkit", [](benchmark::State& s) {
    loop(s, [] { benchmark::DoNotOptimize(cyg_crc32(data.data(), static_cast<int>(data.size()))); });
  });
  add("crc|bare", [](benchmark::State& s) {
    loop(s, [] { benchmark::DoNotOptimize(bare_crc(data.data(), data.size())); });
  });

  static uint32_t value = 0;
  add("get|fieldkit", [](benchmark::State& s) {
    const char* last = g_fk.last();
    loop(s, [&] { benchmark::DoNotOptimize(config_get(last, &value)); });
  });
  add("get|bare", [](benchmark::State& s) {
    const char* last = g_bare_order.last();
    loop(s, [&] {
      memcpy(&value, g_bare + bare_find(last) + 4 + strlen(last) + 1, 4);
      benchmark::ClobberMemory();
    });
  });
  add("set|fieldkit", [](benchmark::State& s) {
    const char* last = g_fk.last();
    loop(s, [&] { benchmark::DoNotOptimize(config_set(last, &value)); });
  });
  add("set|bare", [](benchmark::State& s) {
    const char* last = g_bare_order.last();
    loop(s, [&] {
      memcpy(g_bare + bare_find(last) + 4 + strlen(last) + 1, &value, 4);
      benchmark::ClobberMemory();
    });
  });
  // An add that the full image refuses: a whole walk, then no room.
  add("add refused|fieldkit", [](benchmark::State& s) {
    loop(s, [&] { benchmark::DoNotOptimize(config_add("newvar", CONFIG_WORD_1, &value)); });
  });
  add("add refused|bare", [](benchmark::State& s) {
    loop(s, [&] {
      bare_add("newvar", &value);
      benchmark::ClobberMemory();
    });
  });
  // Edits keep the image full: take one object out and put it back (at the
  // end). The first object is the worst case: everything behind it moves.
  add("remove+add last|fieldkit", [](benchmark::State& s) {
    const char* name = g_fk.last();
    loop(s, [&] {
      if (config_remove(name) != 0 || config_add(name, CONFIG_WORD_1, &value) != 0)
        s.SkipWithError("remove or add failed");
    });
  });
  add("remove+add last|bare", [](benchmark::State& s) {
    const char* name = g_bare_order.last();
    loop(s, [&] {
      bare_remove(name);
      bare_add(name, &value);
    });
  });
  add("remove+add first|fieldkit", [](benchmark::State& s) {
    loop(s, [&] {
      const char* name = g_fk.first();
      if (config_remove(name) != 0 || config_add(name, CONFIG_WORD_1, &value) != 0)
        s.SkipWithError("remove or add failed");
      ++g_fk.rot;
    });
  });
  add("remove+add first|bare", [](benchmark::State& s) {
    loop(s, [&] {
      const char* name = g_bare_order.first();
      bare_remove(name);
      bare_add(name, &value);
      ++g_bare_order.rot;
    });
  });

  add("write|fieldkit", [](benchmark::State& s) {
    loop(s, [&] {
      if (config_write() != 0) s.SkipWithError("config_write failed");
    });
  });
  add("write|bare", [](benchmark::State& s) {
    static uint8_t image[CONFIG_SIZE];
    loop(s, [&] {
      int fd = open(CONFIG_DEVICE, O_RDWR);
      erase_info_user e{0, CONFIG_ERASE_LENGTH};
      bool ok = fd >= 0 && ioctl(fd, MEMUNLOCK, &e) == 0;
      e = {0, CONFIG_ERASE_LENGTH};
      ok = ok && ioctl(fd, MEMERASE, &e) == 0;
      uint32_t crc = bare_crc(image, CONFIG_CRC_OFFSET);
      memcpy(image + CONFIG_CRC_OFFSET, &crc, 4);
      ok = ok && write(fd, image, sizeof image) == static_cast<ssize_t>(sizeof image);
      if (fd >= 0) close(fd);
      if (!ok) s.SkipWithError("bare write failed");
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  bench::require_preload();
  devsim::testkit::SimDevice dev;
  devsim::testkit::mtd_create(dev, devsim::kMtdEraseSize, std::vector<uint8_t>(CONFIG_SIZE, 0));
  if (config_init() != 0) bench::die("config_init failed on the simulated partition");
  fill_image();

  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  const double image_mib = CONFIG_CRC_OFFSET / 1048576.0;
  auto rate = [&](double ns) { return ns > 0 ? image_mib / (ns / 1e9) : -1; };
  struct Out {
    const char* key;
    std::string figure;
    std::string baseline;
  };
  const std::string n = std::to_string(g_names.size());
  const Out outs[] = {
      {"get", "config_get, last of " + n + " objects", "bare walk + copy"},
      {"set", "config_set, last of " + n + " objects", "bare walk + copy"},
      {"add refused", "config_add to the full image (refused, no room)", "bare walk"},
      {"remove+add last", "config_remove + config_add (a pair), last object of a full image",
       "bare walk, move, write"},
      {"remove+add first", "config_remove + config_add (a pair), first object of a full image",
       "bare walk, move, write"},
      {"write", "config_write on the simulated partition", "bare open/unlock/erase/crc/write/close"},
  };
  if (double fk = rep.ns("crc", "fieldkit"), base = rep.ns("crc", "bare"); fk > 0 && base > 0)
    bench::emit({"flashvars", "cyg_crc32 throughput (8188 bytes)", rate(fk), rate(base), "MiB/s",
                 "bare table loop", bench::Goal::info, 0});
  for (const Out& o : outs) {
    double fk = rep.ns(o.key, "fieldkit"), base = rep.ns(o.key, "bare");
    if (fk > 0 && base > 0)
      bench::emit({"flashvars", o.figure, fk, base, o.figure.find("pair") != std::string::npos ? "ns/pair" : "ns/call",
                   o.baseline, bench::Goal::info, 0});
  }
  return 0;
}
