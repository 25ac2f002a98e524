// A ring of what the simulated drivers saw, shared by every process of one
// simulated device, with monotonic timestamps so tests can measure lengths.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace devsim {

enum class EventKind : uint32_t {
  none = 0,
  open,        // unit opened; a = open flags
  close,       // unit closed
  termios,     // serial: settings handed to the driver; a = c_cflag, b = c_iflag
  break_on,    // serial: break started
  break_off,   // serial: break ended
  iface,       // serial: interface request; a = code, b = result (0 or -errno)
  modem,       // serial: control lines driven; a = new modem word
  lcm_command, // lcm: a = request (a command or not), b = point, c = value asked (set)
  mtd_unlock,  // mtd: a = start, b = length
  mtd_erase,   // mtd: a = start, b = length
  mtd_write,   // mtd: a = offset, b = length
  mtd_read,    // mtd: a = offset, b = length
};

const char* event_kind_name(EventKind kind);

struct Event {
  std::atomic<uint64_t> seq;  // index + 1 once the slot is complete
  uint64_t mono_ns;           // CLOCK_MONOTONIC
  uint32_t kind;              // EventKind
  int32_t unit;               // port or point number, -1 when none
  int64_t a;
  int64_t b;
  int64_t c;
};

inline constexpr size_t kEventRing = 4096;

struct EventLog {
  std::atomic<uint64_t> next;  // events recorded so far
  Event ring[kEventRing];
};

void record_event(EventLog& log, EventKind kind, int unit, int64_t a = 0, int64_t b = 0, int64_t c = 0);

// Calls visit(event) for each complete event with index >= from, oldest
// first, and gap(first, count) in the place of events that are gone:
// overwritten by newer ones (the ring keeps the last kEventRing) or still
// being written. Returns the index to pass next time.
template <class Visit, class Gap>
uint64_t for_each_event(const EventLog& log, uint64_t from, Visit visit, Gap gap) {
  const uint64_t end = log.next.load(std::memory_order_acquire);
  uint64_t i = from;
  uint64_t missing = 0;  // gone, just before i
  if (end > kEventRing && i < end - kEventRing) {
    missing = end - kEventRing - i;
    i = end - kEventRing;
  }
  for (; i < end; ++i) {
    const Event& e = log.ring[i % kEventRing];
    if (e.seq.load(std::memory_order_acquire) != i + 1) {
      ++missing;
      continue;
    }
    if (missing) gap(i - missing, missing);
    missing = 0;
    visit(e);
  }
  if (missing) gap(end - missing, missing);
  return from > end ? from : end;
}

template <class Visit>
uint64_t for_each_event(const EventLog& log, uint64_t from, Visit visit) {
  return for_each_event(log, from, visit, [](uint64_t, uint64_t) {});
}

uint64_t monotonic_ns();

}  // namespace devsim
