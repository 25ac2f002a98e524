// Randomized sequences of loads, edits and writes under the simulated
// flash's faults (failed and short reads, failed unlocks and erases, failed,
// short, damaged and lost writes, drivers without lock support). After every
// write: the flash holds the old image, or the new one under a valid
// checksum; a call that reported success left the new one there, and one
// that failed left the image in memory whole. A write after a failed load is
// refused and touches nothing. Driven by the property test under ctest and
// by the libFuzzer harness in flashvars/fuzz (run under the preload).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "helpers.h"
#include "image_internal.h"

namespace fvtest {

using devsim::kMtdEraseSize;
using devsim::testkit::clear_faults;
using devsim::testkit::mtd_contents;
using devsim::testkit::mtd_create;
using devsim::testkit::set_fault;
using devsim::testkit::SimDevice;

inline Bytes memory_image() { return Bytes(flashvars::config, flashvars::config + CONFIG_SIZE); }

// The word at at as the image's order (from its magic) reads it.
inline uint32_t image_word(const Bytes& b, size_t at) {
  const bool le = b[4] == 0xCE && b[5] == 0xFA && b[6] == 0xAD && b[7] == 0x0B;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{b[at + (le ? i : 3 - i)]} << (8 * i);
  return v;
}

inline bool checksum_valid(const Bytes& b) {
  return image_word(b, CONFIG_CRC_OFFSET) == oracle_crc(b.data(), CONFIG_CRC_OFFSET);
}

// What the bootloader takes for a configuration: magic, length, trailer and
// checksum. (A checksum alone is no proof: all zeros have a valid one.)
inline bool valid_image(const Bytes& b) {
  return image_word(b, 4) == kKey1 && image_word(b, 0) == CONFIG_SIZE && image_word(b, CONFIG_TRAILER_OFFSET) == kKey2 &&
         checksum_valid(b);
}

// Equal but for the checksum word.
inline bool same_but_checksum(const Bytes& a, const Bytes& b) {
  return std::equal(a.begin(), a.begin() + CONFIG_CRC_OFFSET, b.begin());
}

// One sequence on dev: next() gives the choices (0 when none are left, which
// picks the first of each), fail() reports a broken invariant.
struct Sequence {
  SimDevice& dev;
  std::function<uint32_t()> next;
  std::function<void(const std::string&)> fail;
  bool loaded = false;  // memory holds an image the store will write

  Sequence(SimDevice& d, std::function<uint32_t()> n, std::function<void(const std::string&)> f)
      : dev(d), next(std::move(n)), fail(std::move(f)) {}

  uint32_t pick(uint32_t n) { return next() % n; }
  uint32_t rng() { return next(); }
  std::string faults;  // the faults switched on for the current call, for the report

  void expect(bool ok, const std::string& what) {
    if (!ok) fail(what + " (faults:" + faults + ")");
  }

  void fault(const char* name, int32_t n = 1) {
    set_fault(dev, "mtd5", name, n);
    faults += std::string(" ") + name + " " + std::to_string(n);
  }

  void no_faults() {
    clear_faults(dev, "mtd5");
    faults.clear();
  }

  void load_fault() {
    no_faults();
    switch (pick(7)) {
      case 0: fault("short-read", static_cast<int32_t>(pick(CONFIG_SIZE))); break;
      case 1: fault("missing"); break;
      case 2: fault("read"); break;
      default: break;
    }
  }

  void write_fault() {
    no_faults();
    switch (pick(15)) {
      case 0: fault("unlock"); break;
      case 1: fault("erase"); break;
      case 2: fault("write"); break;
      case 3: fault("short-write", static_cast<int32_t>(pick(CONFIG_SIZE))); break;
      case 4: fault("short-read", static_cast<int32_t>(1 + pick(CONFIG_SIZE))); break;  // the read-back
      case 10: fault("read"); break;  // the read-back fails: reported, never taken for success
      case 5: fault("unlock-unsupported"); break;
      case 6: case 7: case 8: case 9: {
        fault(pick(2) ? "write-damage" : "write-lost", static_cast<int32_t>(pick(CONFIG_SIZE)));
        if (pick(2)) fault("damage-times", 1);  // the second attempt then lands
        break;
      }
      default: break;
    }
  }

  void step_init() {
    load_fault();
    const Bytes flash = mtd_contents(dev, 0, CONFIG_SIZE);
    int rc = 0;
    capture([&] { rc = config_init(); });
    if (rc == 0) expect(memory_image() == flash, "a load that succeeded holds the flash's image");
    loaded = rc == 0;
  }

  void step_edit() {
    const char* names[] = {"hostname", "console_baud_rate", "bootp_my_ip", "extra", "boot_script"};
    const char* name = names[pick(5)];
    switch (pick(4)) {
      case 0: config_set_u32(name, static_cast<uint32_t>(rng())); break;
      case 1: {
        const std::string s(pick(127), static_cast<char>('a' + pick(26)));
        config_set(name, s.c_str());
        break;
      }
      case 2: config_remove(name); break;
      default: config_add(name, 1 + static_cast<int>(pick(7)), "value-bytes"); break;
    }
  }

  void step_make() {
    if (pick(2)) {
      config_format(static_cast<int>(pick(2)));
    } else {
      const Bytes img = pick(2) ? typical_image().sealed() : Bytes(CONFIG_SIZE, 0xFF);
      config_load_image(img.data(), img.size());
    }
    loaded = true;
  }

  void step_write() {
    write_fault();
    const Bytes old = mtd_contents(dev, 0, CONFIG_SIZE);
    const Bytes before = memory_image();
    const uint64_t events = dev.events().size();
    int rc = 0;
    const std::string out = capture([&] { rc = config_write(); });
    clear_faults(dev, "mtd5");
    const Bytes flash = mtd_contents(dev, 0, CONFIG_SIZE);
    const Bytes after = memory_image();

    expect(same_but_checksum(after, before), "the image in memory is whole");
    if (!loaded) {
      expect(rc == -1 && out == "No configuration loaded !\n", "a write of nothing loaded is refused: " + out);
      expect(flash == old && dev.events().size() == events, "a refused write touches nothing");
      return;
    }
    // The call stored (or tried to store) the image with its checksum.
    if (rc == 0 || after != before) expect(checksum_valid(after), "the image in memory has its checksum");
    if (rc == 0) {
      expect(out.empty(), "a write that succeeded prints nothing: " + out);
      expect(flash == after, "a write that succeeded leaves the new image");
    } else {
      expect(out.find(" !\n") != std::string::npos, "a failed write says why: " + out);
      // Whatever is on flash is the old image, the new one, or no valid image at all.
      expect(flash == old || flash == after || !valid_image(flash), "half an image that reads as valid");
    }
  }

  void run(int steps, const std::function<bool()>& stop) {
    // No partition for a moment: the store forgets what ran before.
    set_fault(dev, "mtd5", "missing");
    capture([] { config_init(); });
    clear_faults(dev, "mtd5");
    const Bytes start = pick(2) ? typical_image().sealed() : Bytes(CONFIG_SIZE, 0xFF);
    mtd_create(dev, kMtdEraseSize * (1 + pick(2)), start);
    for (int i = 0; i < steps && !stop(); ++i) {
      switch (pick(8)) {
        case 0: case 1: step_init(); break;
        case 2: case 3: step_edit(); break;
        case 4: step_make(); break;
        default: step_write(); break;
      }
    }
  }
};

}  // namespace fvtest
