/*
 * Writes events into the shared ring and names their kinds: record_event claims an index, fills
 * that index's slot and then publishes it through seq.
 */
#include "events.h"

#include <time.h>

namespace devsim {

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void record_event(EventLog& log, EventKind kind, int unit, int64_t a, int64_t b, int64_t c) {
  // The atomic add gives each caller its own index, even across processes; index 4096 maps to slot
  // 0 again and replaces the event there.
  const uint64_t i = log.next.fetch_add(1, std::memory_order_acq_rel);
  Event& e = log.ring[i % kEventRing];
  e.seq.store(0, std::memory_order_relaxed);
  e.mono_ns = monotonic_ns();
  e.kind = static_cast<uint32_t>(kind);
  e.unit = unit;
  e.a = a;
  e.b = b;
  e.c = c;
  // Stored last, with release, to pair with the acquire load in for_each_event. Event 0 is marked
  // 1, which leaves 0 free to mean unfinished.
  e.seq.store(i + 1, std::memory_order_release);
}

const char* event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::none: return "none";
    case EventKind::open: return "open";
    case EventKind::close: return "close";
    case EventKind::termios: return "termios";
    case EventKind::break_on: return "break-on";
    case EventKind::break_off: return "break-off";
    case EventKind::iface: return "interface";
    case EventKind::modem: return "modem";
    case EventKind::lcm_command: return "lcm-command";
    case EventKind::mtd_unlock: return "mtd-unlock";
    case EventKind::mtd_erase: return "mtd-erase";
    case EventKind::mtd_write: return "mtd-write";
    case EventKind::mtd_read: return "mtd-read";
  }
  return "?";
}

}  // namespace devsim
