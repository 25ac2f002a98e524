// What the sources of sio share privately: the per-port record, the list of
// open ports under the global lock, and the port guard that nearly every call
// runs first. Not installed.
#pragma once

#include <pthread.h>
#include <termios.h>

#include <atomic>

#include "sio.h"

// The library's own names live in a namespace so that they cannot clash with
// a program's globals when the archive is linked into it.
namespace sio {

// One open port. Allocated zero-filled by sio_open, freed by sio_close or
// sio_release; owned by the list.
struct serial_info {
  int fd;              // the open device node
  int port;            // the number given to sio_open; unique in the list
  int interface;       // interface code last sent to the driver (0 to 3)
  struct termios tio;  // the library's copy of the settings, under mutex
  pthread_mutex_t mutex;  // guards tio and interface
  serial_info* next;   // null in the last record
};

// Defined in port_table.cpp. smutex guards the list (head, tail and every
// next) and serial_init_flag: every change to them is made holding it.
extern serial_info* serial_info_head;
extern serial_info* serial_info_tail;
extern pthread_mutex_t smutex;
// Atomic so that the lock-free lookup below may read it; written only under
// smutex.
extern std::atomic<int> serial_init_flag;

// Ports 0 to kIndexedPorts - 1 are also found through port_index, so that
// the lookup every call makes does not grow with the number of open ports.
// It mirrors the list: entry n is the record of port n, or null. Written
// only under smutex, and only once a record is complete (release), so a
// reader without the lock that finds a record (acquire) sees it whole.
inline constexpr int kIndexedPorts = 32;
extern std::atomic<serial_info*> port_index[kIndexedPorts];

// The first record with that port number, or null. The caller holds smutex.
serial_info* searchport(int port);

// Holds a pthread mutex for the life of a scope.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~MutexLock() { pthread_mutex_unlock(&m_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  pthread_mutex_t& m_;
};

// The port guard: run before any other argument is looked at. Returns SIO_OK
// and the record in *out, or SIO_ERR_NOINIT / SIO_ERR_NOPORT. The record is
// used after smutex is released; callers must not close a port that another
// thread is using.
//
// A port found in the index while the library is initialised is taken
// without smutex: nothing can take that record away during the call, since
// no port may be closed, nor the library released, while a call on it is in
// progress. Every other case (uninitialised, not indexed, not open) is
// decided under smutex as before, so its answer is the list's.
//
//   serial_info* sp;
//   if (int rc = port_guard(port, &sp)) return rc;
inline int port_guard(int port, serial_info** out) {
  if (port >= 0 && port < kIndexedPorts && serial_init_flag.load(std::memory_order_acquire)) {
    if (serial_info* sp = port_index[port].load(std::memory_order_acquire)) {
      *out = sp;
      return SIO_OK;
    }
  }
  serial_info* sp;
  {
    MutexLock lock(smutex);
    if (!serial_init_flag.load(std::memory_order_relaxed)) return SIO_ERR_NOINIT;
    sp = searchport(port);
  }
  if (!sp) return SIO_ERR_NOPORT;
  *out = sp;
  return SIO_OK;
}

// buffer_call's answer when the call should go on to move bytes.
inline constexpr int kTransfer = 1;

// The guard and the argument checks of the calls that take a buffer.
// Returns kTransfer with the record, or the result the call must give at
// once (a code, or 0 for a len of 0).
template <class Buf>
int buffer_call(int port, Buf* buf, int len, serial_info** out) {
  if (int rc = port_guard(port, out)) return rc;
  if (!buf || len < 0) return SIO_ERR_PARAM;
  return len == 0 ? 0 : kTransfer;
}

}  // namespace sio
