// Simulated serial ports "/dev/ttyM<N>": each present port is backed by a
// real pty whose slave the program opens; data and real termios go through
// it. What a pty cannot do (modem lines, break, the interface request, a
// draining output queue, keeping parity and data bits) is kept here.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "fault_table.h"
#include "node_faults.h"
#include "uart_bits.h"

namespace devsim {

inline constexpr int kMaxPorts = 64;

// Processes that may hold one port open at once, as the driver counts them,
// and the bits of a holder word that count its descriptors (Linux pids fit
// in the other 22).
inline constexpr int kMaxHolders = 1024;
inline constexpr int kHolderFdBits = 10;
inline constexpr uint32_t kHolderFdMask = (1u << kHolderFdBits) - 1;

// The serial driver's faults, per port: calls that fail, each with the errno
// the driver then gives.
inline constexpr FaultSpec kSerialFaults[] = {
    {"tcsetattr", FaultArg::toggle, EIO, 0, "on|off", "tcsetattr fails with EIO; the settings stay"},
    {"tiocmget", FaultArg::toggle, EIO, 0, "on|off", "TIOCMGET fails with EIO (modem status unreadable)"},
    {"tiocmset", FaultArg::toggle, EIO, 0, "on|off", "TIOCMSET, TIOCMBIS, TIOCMBIC fail with EIO"},
    {"fionread", FaultArg::toggle, EIO, 0, "on|off", "FIONREAD fails with EIO (input queue unreadable)"},
    {"tiocoutq", FaultArg::toggle, EIO, 0, "on|off", "TIOCOUTQ fails with EIO (output queue unreadable)"},
    {"tcflush", FaultArg::toggle, EIO, 0, "on|off", "tcflush fails with EIO; nothing is discarded"},
    {"interface", FaultArg::toggle, EINVAL, 0, "on|off", "the interface request 0x442 fails with EINVAL"},
};

using SerialFaults = FaultSlots<fault_count(kSerialFaults)>;

// The faults by name for code: each is the index of its slot.
enum class SerialFault : size_t {
  tcsetattr = fault_index(kSerialFaults, "tcsetattr"),
  tiocmget = fault_index(kSerialFaults, "tiocmget"),
  tiocmset = fault_index(kSerialFaults, "tiocmset"),
  fionread = fault_index(kSerialFaults, "fionread"),
  tiocoutq = fault_index(kSerialFaults, "tiocoutq"),
  tcflush = fault_index(kSerialFaults, "tcflush"),
  iface = fault_index(kSerialFaults, "interface"),
};

// termios as 32-bit words, so that it can be kept in shared memory without
// a lock (readers retry while seq is odd).
inline constexpr int kTermiosWords = (sizeof(termios) + 3) / 4;

struct SharedTermios {
  std::atomic<uint32_t> seq;    // even when stable; bumped around each store
  std::atomic<uint32_t> count;  // settings accepted so far
  std::atomic<uint32_t> word[kTermiosWords];
};

// A spin lock in shared memory, between processes; it yields while held
// elsewhere, since the holder may be descheduled.
class SpinLock {
 public:
  explicit SpinLock(std::atomic<int32_t>& word) : word_(word) {
    int32_t expected = 0;
    while (!word_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      sched_yield();
    }
  }
  ~SpinLock() { word_.store(0, std::memory_order_release); }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

 private:
  std::atomic<int32_t>& word_;
};

// The driver's transmit buffer: what the program wrote and the line has not
// taken yet, because CTS is low under CRTSCTS, an XOFF stopped the line, or
// the line is paced at its rate. The daemon or the testkit moves it on to
// the pty (tx_pump); 4095 bytes is what a real driver queues.
inline constexpr int kTxCapacity = 4095;

struct TxQueue {
  std::atomic<int32_t> lock;
  std::atomic<int32_t> count;  // bytes held; read without the lock
  uint32_t head;               // index of the oldest byte
  uint64_t next_ns;            // paced: when the byte being sent is done
  // 1 while the pty is stopped (TCOOFF) because the buffer is full under a
  // CTS hold, so that poll stops reporting room, as a driver's would.
  std::atomic<int32_t> full_stop;
  unsigned char buf[kTxCapacity + 1];
};

// The bits of the control-line word a program drives and reads back:
// DTR, RTS and the UART's OUT1, OUT2 and LOOP.
inline constexpr int kControlBits = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;

struct PortState {
  NodeFaults faults;
  std::atomic<int32_t> present;  // 1 once tty_path is valid
  char tty_path[108];            // the pty slave that stands in for the node

  SerialFaults fault_slots;  // one slot per kSerialFaults entry
  // Who holds the node open: pid << kHolderFdBits | descriptors, 0 for a
  // free slot. Counted per process because a process that exits or is killed
  // closes its descriptors in the kernel, past the preload; a dead holder
  // counts 0. One 32-bit word, lock-free on every target (64-bit atomics
  // take a process-private lock on 32-bit PowerPC).
  std::atomic<uint32_t> holder[kMaxHolders];

  // Modem lines. The program drives DTR and RTS (TIOCM_DTR, TIOCM_RTS);
  // CTS, DSR, RI and DCD (TIOCM_CTS, TIOCM_DSR, TIOCM_RNG, TIOCM_CAR) are set
  // from outside, and on a link also come from the far end's control lines.
  std::atomic<int32_t> modem_out;
  std::atomic<int32_t> modem_in;
  std::atomic<int32_t> link;      // partner port + 1 on a null-modem link, else 0
  std::atomic<int32_t> loopback;  // 1: a loopback plug is fitted
  std::atomic<int32_t> in_break;  // 1 between TIOCSBRK and TIOCCBRK

  std::atomic<int32_t> iface_code;   // last code the driver accepted + 1; 0 none
  std::atomic<uint32_t> iface_count; // interface requests seen, refused or not

  // Output-queue emulation: with drain_rate > 0 (bytes per second) written
  // bytes count as queued and drain at that rate; TIOCOUTQ reports the rest.
  std::atomic<int32_t> drain_rate;
  std::atomic<int32_t> outq_lock;    // spin lock over the two fields below
  int64_t outq_bytes;                // queued at outq_stamp_ns
  uint64_t outq_stamp_ns;

  SharedTermios tio;  // the settings last handed to the driver and accepted

  // Hang-ups: the tool or the far end asks, the daemon (or the testkit)
  // replaces the port's pty, which hangs up every descriptor on the old one.
  std::atomic<uint32_t> hangup_request;
  std::atomic<uint32_t> hangup_done;
  std::atomic<uint32_t> line_gen;  // ptys the port has had; descriptors of an older one are dead
  std::atomic<uint32_t> opens;     // opens of the node so far

  std::atomic<int32_t> max_baud;   // 0: every speed; else faster requests keep the old speed
  std::atomic<int32_t> pace;       // 1: output leaves at the line's character rate
  std::atomic<uint32_t> crtscts;   // 1 while the accepted settings hold CRTSCTS
  TxQueue tx;

  // The far end's program on the peer pty. Its control lines (null modem:
  // its RTS is our CTS, its DTR our DSR and DCD) rise when the daemon sees
  // the peer opened by any program, and drop when the last holder lets go;
  // under the preload the program drives them itself. Its holders under the
  // preload, their opens, its settings, and breaks each side started, which
  // the daemon delivers to the other.
  std::atomic<int32_t> peer_out;
  std::atomic<int32_t> peer_attached;  // 1 while the daemon sees the peer held open
  std::atomic<uint32_t> peer_opens;    // opens of the peer under the preload so far
  std::atomic<uint32_t> peer_holder[kMaxHolders];
  SharedTermios peer_tio;
  std::atomic<int32_t> peer_in_break;
  std::atomic<uint32_t> peer_breaks;  // breaks the far end started
  std::atomic<uint32_t> port_breaks;  // breaks the program started
};

struct SerialState {
  PortState port[kMaxPorts];
  std::atomic<int32_t> daemon_pid;  // woken with SIGUSR1 when a port needs it
};

// The status lines a program reads from port p with TIOCMGET: its own DTR
// and RTS, what was set from outside, and what a link or plug feeds back
// (the far end's RTS shows as CTS, its DTR as DSR and DCD).
inline int modem_word(const SerialState& s, int p) {
  const PortState& port = s.port[p];
  const int out = port.modem_out.load(std::memory_order_acquire) & kControlBits;
  int in = port.modem_in.load(std::memory_order_acquire) & (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR);
  int far = -1;
  if (port.loopback.load(std::memory_order_acquire)) {
    far = out;
  } else if (int l = port.link.load(std::memory_order_acquire); l > 0 && l <= kMaxPorts) {
    far = s.port[l - 1].modem_out.load(std::memory_order_acquire);
  } else {
    far = port.peer_out.load(std::memory_order_acquire);
  }
  if (far >= 0) {
    if (far & TIOCM_RTS) in |= TIOCM_CTS;
    if (far & TIOCM_DTR) in |= TIOCM_DSR | TIOCM_CAR;
  }
  return out | in;
}

// What the far end's program reads with TIOCMGET on the peer pty: its own
// control lines, and ours crossed over by the null-modem cable.
inline int peer_modem_word(const SerialState& s, int p) {
  const PortState& port = s.port[p];
  const int out = port.peer_out.load(std::memory_order_acquire) & kControlBits;
  const int ours = port.modem_out.load(std::memory_order_acquire);
  int in = 0;
  if (ours & TIOCM_RTS) in |= TIOCM_CTS;
  if (ours & TIOCM_DTR) in |= TIOCM_DSR | TIOCM_CAR;
  return out | in;
}

inline bool process_alive(int32_t pid) {
  if (pid <= 0) return false;
  const int saved = errno;
  const bool alive = kill(pid, 0) == 0 || errno == EPERM;
  errno = saved;
  return alive;
}

inline int32_t holder_pid(uint32_t v) { return static_cast<int32_t>(v >> kHolderFdBits); }
inline uint32_t holder_fds(uint32_t v) { return v & kHolderFdMask; }

// Descriptors open on port p's node in processes that are still running.
template <size_t N>
inline int open_descriptors(const std::atomic<uint32_t> (&holders)[N]) {
  int n = 0;
  for (const auto& h : holders) {
    const uint32_t v = h.load(std::memory_order_acquire);
    if (v && process_alive(holder_pid(v))) n += static_cast<int>(holder_fds(v));
  }
  return n;
}
inline int open_descriptors(const PortState& p) { return open_descriptors(p.holder); }

// Counts one more descriptor of process pid on port p; not counted when the
// table is full of live holders or the process holds kHolderFdMask already.
template <size_t N>
inline void add_holder(std::atomic<uint32_t> (&holders)[N], int32_t pid) {
  const uint32_t mine = static_cast<uint32_t>(pid) << kHolderFdBits;
  for (auto& h : holders) {
    uint32_t v = h.load(std::memory_order_acquire);
    while (v && holder_pid(v) == pid && holder_fds(v) < kHolderFdMask)
      if (h.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return;
  }
  for (auto& h : holders) {
    uint32_t v = h.load(std::memory_order_acquire);
    while (!v || !process_alive(holder_pid(v)))
      if (h.compare_exchange_weak(v, mine | 1, std::memory_order_acq_rel)) return;
  }
}

// Counts one descriptor of process pid less; a forked child closing what it
// inherited is not one of the holders and changes nothing.
template <size_t N>
inline void remove_holder(std::atomic<uint32_t> (&holders)[N], int32_t pid) {
  for (auto& h : holders) {
    uint32_t v = h.load(std::memory_order_acquire);
    while (v && holder_pid(v) == pid && holder_fds(v) > 0)
      if (h.compare_exchange_weak(v, holder_fds(v) == 1 ? 0 : v - 1, std::memory_order_acq_rel)) return;
  }
}

inline void add_holder(PortState& p, int32_t pid) { add_holder(p.holder, pid); }
inline void remove_holder(PortState& p, int32_t pid) { remove_holder(p.holder, pid); }

// The settings last stored in t; false if none yet.
inline bool load_termios(const SharedTermios& t, termios* out) {
  uint32_t words[kTermiosWords];
  for (;;) {
    const uint32_t seq = t.seq.load(std::memory_order_acquire);
    if (seq & 1) continue;
    // Acquire loads of the words keep the check below after them; a word
    // from a store in progress makes the check see the odd sequence.
    for (int i = 0; i < kTermiosWords; ++i) words[i] = t.word[i].load(std::memory_order_acquire);
    if (t.seq.load(std::memory_order_relaxed) == seq) break;
  }
  if (t.count.load(std::memory_order_acquire) == 0) return false;
  __builtin_memcpy(out, words, sizeof(termios));
  return true;
}

// The settings last accepted by the driver for port p; false if none yet.
inline bool load_termios(const PortState& p, termios* out) { return load_termios(p.tio, out); }

// Writers of one port are serialised by the caller (the driver keeps one
// writer at a time per port with the odd sequence as a lock).
inline void store_termios(SharedTermios& t, const termios& tio) {
  uint32_t words[kTermiosWords] = {};
  __builtin_memcpy(words, &tio, sizeof(termios));
  uint32_t seq = t.seq.load(std::memory_order_relaxed);
  for (;;) {
    if (!(seq & 1) && t.seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire)) break;
    seq = t.seq.load(std::memory_order_relaxed);
  }
  for (int i = 0; i < kTermiosWords; ++i) t.word[i].store(words[i], std::memory_order_release);
  t.count.fetch_add(1, std::memory_order_release);
  t.seq.store(seq + 2, std::memory_order_release);
}
inline void store_termios(PortState& p, const termios& tio) { store_termios(p.tio, tio); }

// Holds a port's output-queue spin lock (shared between processes).
class OutqLock {
 public:
  explicit OutqLock(PortState& p) : p_(p) {
    int32_t expected = 0;
    while (!p_.outq_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
  }
  ~OutqLock() { p_.outq_lock.store(0, std::memory_order_release); }
  OutqLock(const OutqLock&) = delete;
  OutqLock& operator=(const OutqLock&) = delete;

 private:
  PortState& p_;
};

// Bytes left in the emulated output queue at now_ns; the caller holds the lock.
inline int64_t queued_locked(const PortState& p, int64_t rate, uint64_t now_ns) {
  if (p.outq_bytes <= 0 || rate <= 0) return 0;
  const uint64_t elapsed = now_ns > p.outq_stamp_ns ? now_ns - p.outq_stamp_ns : 0;
  const uint64_t sent = elapsed / 1000u * static_cast<uint64_t>(rate) / 1000000u;
  return sent >= static_cast<uint64_t>(p.outq_bytes) ? 0 : p.outq_bytes - static_cast<int64_t>(sent);
}

}  // namespace devsim
