// DI event monitor: a static table of one entry per DI, and one polling
// thread that reads the registered DIs in passes and calls the callbacks.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "dio.h"
#include "timing.h"

namespace {

constexpr int kPoints = 8;
constexpr uint32_t kHoldAllowanceUs = 24000;  // a hold call may come this early
constexpr unsigned int kHoldMinMs = 40;
constexpr unsigned int kHoldMaxMs = 3600000;
constexpr unsigned int kHoldStepMs = 20;
constexpr useconds_t kPassSleepUs = 100;

static_assert(static_cast<uint64_t>(kHoldMaxMs) * 1000 <= UINT32_MAX, "hold_time fits in 32 bits");

struct din_entry {
  din_callback callback = nullptr;  // null when free; guarded by lock
  // mode and hold_time are also read by get_din_event without the lock, so
  // they are atomics: a reader sees each whole, though maybe not both new.
  std::atomic<int32_t> mode{DIN_EVENT_NONE};
  int32_t last_state = 1;  // guarded by lock
  std::atomic<uint32_t> hold_time{0};  // microseconds; 0 selects edge mode
};

// Guards din_event and pthread_fork_flag. The polling thread holds it for a
// whole pass, callbacks included.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Signalled by a registration, so that a polling thread waiting while every
// entry is free starts its passes at once.
pthread_cond_t entry_live = PTHREAD_COND_INITIALIZER;
din_entry din_event[kPoints];
int pthread_fork_flag = 0;
pthread_t din_thread;

// True on the polling thread only. A callback runs there with lock held and
// may call set_din_event, which then must not take lock again.
constinit thread_local bool on_polling_thread = false;

// lock for a change to the table, unless this thread holds it already.
class TableLock {
 public:
  TableLock() : taken_(!on_polling_thread) {
    if (taken_) pthread_mutex_lock(&lock);
  }
  ~TableLock() {
    if (taken_) pthread_mutex_unlock(&lock);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  bool taken_;
};

bool valid_point(int point) { return point >= 0 && point < kPoints; }

bool valid_mode(int mode) { return mode == DIN_EVENT_RISE || mode == DIN_EVENT_FALL || mode == DIN_EVENT_CHANGE; }

// The state a rise or fall waits for; a change waits for none in particular.
int watched_state(int32_t mode) { return mode == DIN_EVENT_RISE ? 1 : 0; }

bool live(const din_entry& e) { return e.callback && e.mode.load(std::memory_order_relaxed) != DIN_EVENT_NONE; }

// With lock held.
bool any_live() {
  for (const din_entry& e : din_event)
    if (live(e)) return true;
  return false;
}

// The monotonic clock in microseconds, cut to 32 bits: holds are timed as
// differences of these in wrapping arithmetic, which a step of the wall clock
// cannot move.
uint32_t now_us32() { return static_cast<uint32_t>(fieldkit::timing::now_us()); }

// The arming state of the points, private to the polling thread. A rise or
// fall point is armed by a change into its watched state; a change point by
// any change, remembering the state it left, so that a return to that state
// before the hold time is over disarms it as a glitch.
struct Arming {
  int armed[kPoints] = {};
  uint32_t armed_at[kPoints] = {};
  int32_t left[kPoints] = {};  // CHANGE: the state before the arming
};

// Edge mode: a call per change into the watched state, or per change at all.
void edge_pass(din_entry& e, int point, int32_t mode, int state) {
  if (state == e.last_state) return;
  e.last_state = state;
  if (mode == DIN_EVENT_CHANGE || state == watched_state(mode)) e.callback(point);
}

// Hold mode, the state read differing from last_state: arm or disarm.
void hold_change(Arming& a, din_entry& e, int point, int32_t mode, int state) {
  if (mode == DIN_EVENT_CHANGE) {
    if (a.armed[point] && state == a.left[point]) {
      a.armed[point] = 0;  // back where it was: a glitch, no call
    } else {
      if (!a.armed[point]) a.left[point] = e.last_state;
      a.armed[point] = 1;  // a third state from an odd driver restarts the timing
      a.armed_at[point] = now_us32();
    }
  } else if (state == watched_state(mode)) {
    a.armed[point] = 1;
    a.armed_at[point] = now_us32();
    a.left[point] = e.last_state;
  } else if (state == 1 - watched_state(mode)) {
    a.armed[point] = 0;
  }
  e.last_state = state;
}

// Hold mode, the state unchanged: the call once an armed point has held.
void hold_steady(Arming& a, din_entry& e, int point, uint32_t hold) {
  if (!a.armed[point]) return;
  if (now_us32() - a.armed_at[point] + kHoldAllowanceUs >= hold) {
    e.callback(point);
    a.armed[point] = 0;
  }
}

void* din_poll(void*) {
  on_polling_thread = true;
  // The arming state belongs to this thread; registrations do not reset it.
  Arming arming;
  for (;;) {
    pthread_mutex_lock(&lock);
    // Nothing to read: sleep until a registration makes an entry live
    // rather than spin through empty passes.
    while (!any_live()) pthread_cond_wait(&entry_live, &lock);
    for (int point = 0; point < kPoints; ++point) {
      din_entry& e = din_event[point];
      if (!live(e)) continue;
      const int32_t mode = e.mode.load(std::memory_order_relaxed);
      int state;
      if (get_din_state(point, &state) != DIO_OK) continue;  // try again next pass
      const uint32_t hold = e.hold_time.load(std::memory_order_relaxed);
      if (hold == 0)
        edge_pass(e, point, mode, state);
      else if (state != e.last_state)
        hold_change(arming, e, point, mode, state);
      else
        hold_steady(arming, e, point, hold);
    }
    pthread_mutex_unlock(&lock);
    usleep(kPassSleepUs);
  }
  return nullptr;
}

}  // namespace

extern "C" int set_din_event(int point, din_callback callback, int mode, unsigned int duration) {
  if (!valid_point(point)) return DIO_ERR_POINT;
  din_entry& e = din_event[point];
  if (!callback || mode == DIN_EVENT_NONE) {
    TableLock hold;
    e.callback = nullptr;
    e.mode.store(DIN_EVENT_NONE, std::memory_order_relaxed);
    e.hold_time.store(0, std::memory_order_relaxed);
    return DIO_OK;
  }
  if (!valid_mode(mode)) return DIO_ERR_VALUE;
  if ((duration != 0 && duration < kHoldMinMs) || duration > kHoldMaxMs) return DIO_ERR_HOLDRANGE;
  if (duration % kHoldStepMs != 0) return DIO_ERR_HOLDSTEP;

  // lock stays held through a first registration too, so that racing first
  // registrations start exactly one thread. The new thread waits for lock
  // and so sees the entry complete in its first pass.
  TableLock hold;
  if (!pthread_fork_flag) {
    pthread_t id;
    // Without a thread no callback would ever come: refuse the registration,
    // leaving the entry free and the flag clear for a later attempt.
    if (pthread_create(&id, nullptr, din_poll, nullptr) != 0) return DIO_ERR_DEVICE;
    din_thread = id;
    pthread_fork_flag = 1;
  }
  e.callback = callback;
  e.mode.store(mode, std::memory_order_relaxed);
  e.hold_time.store(duration * 1000u, std::memory_order_relaxed);
  get_din_state(point, &e.last_state);  // a failed read keeps the old last_state
  pthread_cond_signal(&entry_live);
  return DIO_OK;
}

extern "C" int get_din_event(int point, int* mode, unsigned int* duration) {
  if (!valid_point(point)) return DIO_ERR_POINT;
  if (!mode || !duration) return DIO_ERR_VALUE;
  const din_entry& e = din_event[point];
  *mode = e.mode.load(std::memory_order_relaxed);
  *duration = e.hold_time.load(std::memory_order_relaxed) / 1000u;
  return DIO_OK;
}
