// The DI event monitor on the simulated control driver: edge-to-callback
// latency against one pass period of the polling thread, both measured in
// this run, and the polling thread's CPU time once every entry is free,
// against a thread blocked on a condition variable (and, for reference, a
// bare thread that makes the lock and 100 us sleep of a pass).
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "dio.h"
#include "lcm.h"

namespace {

constexpr int kSamples = 300;

std::atomic<uint64_t> g_called_ns{0};
std::atomic<uint64_t> g_calls{0};

void on_rise(int) {
  g_called_ns.store(bench::now_ns());
  g_calls.fetch_add(1);
}

// Median pass period in microseconds: with one active point every pass
// issues exactly one driver command, so the command counter ticks per pass.
double pass_period_us(devsim::testkit::Lcm& lcm, int windows, int window_ms) {
  std::vector<double> v;
  for (int i = 0; i < windows; ++i) {
    uint64_t c0 = lcm.commands(), t0 = bench::now_ns();
    usleep(static_cast<useconds_t>(window_ms) * 1000);
    uint64_t c1 = lcm.commands(), t1 = bench::now_ns();
    if (c1 > c0) v.push_back(static_cast<double>(t1 - t0) / 1000.0 / static_cast<double>(c1 - c0));
  }
  return bench::median(v);
}

// CPU time a thread has used, in ns (from the scheduler's own accounting).
uint64_t thread_cpu_ns(long tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
  FILE* f = fopen(path, "r");
  unsigned long long ns = 0;
  if (!f || fscanf(f, "%llu", &ns) != 1) bench::die("cannot read %s", path);
  fclose(f);
  return ns;
}

// The one thread of this process that is neither main nor one we know.
long find_thread(const std::vector<long>& known) {
  DIR* d = opendir("/proc/self/task");
  long found = -1;
  while (dirent* e = readdir(d)) {
    long tid = atol(e->d_name);
    if (tid <= 0) continue;
    bool skip = false;
    for (long k : known) skip = skip || k == tid;
    if (!skip) found = tid;
  }
  closedir(d);
  return found;
}

pthread_mutex_t g_bare_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_bare_quit{false};
std::atomic<long> g_bare_tid{0};

pthread_cond_t g_blocked_cond = PTHREAD_COND_INITIALIZER;
bool g_blocked_quit = false;  // guarded by g_bare_lock
std::atomic<long> g_blocked_tid{0};

void* blocked_wait(void*) {
  g_blocked_tid.store(static_cast<long>(syscall(SYS_gettid)));
  pthread_mutex_lock(&g_bare_lock);
  while (!g_blocked_quit) pthread_cond_wait(&g_blocked_cond, &g_bare_lock);
  pthread_mutex_unlock(&g_bare_lock);
  return nullptr;
}

void* bare_poll(void*) {
  g_bare_tid.store(static_cast<long>(syscall(SYS_gettid)));
  while (!g_bare_quit.load(std::memory_order_relaxed)) {
    pthread_mutex_lock(&g_bare_lock);
    pthread_mutex_unlock(&g_bare_lock);
    usleep(100);
  }
  return nullptr;
}

}  // namespace

// ns per call of fn, median over 50 runs of 200 calls.
template <class Fn>
double ns_per_call(Fn fn) {
  std::vector<double> v;
  for (int r = 0; r < 50; ++r) {
    const uint64_t t0 = bench::now_ns();
    for (int i = 0; i < 200; ++i) fn();
    v.push_back(static_cast<double>(bench::now_ns() - t0) / 200);
  }
  return bench::median(v);
}

// One point read against the same driver round trip made bare, and what the
// simulator's own work on each open costs (an open of the simulated node
// against an open of the /dev/null it stands on).
void point_access(const devsim::testkit::SimDevice&) {
  int state = 0;
  const double lib = ns_per_call([&] { get_din_state(0, &state); });
  const double bare = ns_per_call([&] {
    dio_request r{0, 0};
    int fd = open("/dev/lcm", O_RDWR);
    if (fd >= 0) {
      ioctl(fd, LCM_GET_DIN, &r);
      close(fd);
    }
  });
  const auto open_close = [](const char* path) {
    return ns_per_call([path] {
      int fd = open(path, O_RDWR);
      if (fd >= 0) close(fd);
    });
  };
  const double sim = open_close("/dev/lcm");
  const double null = open_close("/dev/null");
  bench::emit({"dio", "get_din_state (open, ioctl, close of the driver)", lib, bare, "ns/call",
               "bare open/ioctl/close of /dev/lcm", bench::Goal::info, 0});
  bench::note("devsim: open and close of the simulated /dev/lcm %.0f ns against %.0f ns for /dev/null; the "
              "simulator's own part, %.0f ns, is %.0f%% of a DIO point call (%.0f ns)",
              sim, null, sim - null, 100 * (sim - null) / lib, lib);
}

int main() {
  bench::require_preload();
  devsim::testkit::SimDevice dev;
  devsim::testkit::Lcm lcm(dev);
  point_access(dev);
  const long main_tid = static_cast<long>(syscall(SYS_gettid));

  lcm.set_di(0, 0);
  if (set_din_event(0, on_rise, DIN_EVENT_RISE, 0) != DIO_OK) bench::die("set_din_event failed");
  const long poll_tid = find_thread({main_tid});
  if (poll_tid < 0) bench::die("no polling thread");

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase_us(0, 1000);
  std::vector<double> latency_us, period_us;
  for (int i = 0; i < kSamples; ++i) {
    if (i % 50 == 0) period_us.push_back(pass_period_us(lcm, 1, 100));
    lcm.set_di(0, 0);
    // Two more reads of the point: at least one whole read saw the low level
    // (otherwise the rise would go unseen, as a pulse between reads does).
    const uint64_t seen = lcm.commands() + 2;
    while (lcm.commands() < seen) usleep(50);
    usleep(static_cast<useconds_t>(phase_us(rng)));
    uint64_t calls = g_calls.load();
    uint64_t t0 = bench::now_ns();
    lcm.set_di(0, 1);
    while (g_calls.load() == calls) {
      if (bench::now_ns() - t0 > 2'000'000'000u) bench::die("no callback within 2 s");
      usleep(10);
    }
    latency_us.push_back(static_cast<double>(g_called_ns.load() - t0) / 1000.0);
  }
  const double period = bench::median(period_us);

  // All entries free: the polling thread waits for a registration.
  set_din_event(0, nullptr, DIN_EVENT_NONE, 0);
  pthread_t bare, blocked;
  pthread_create(&bare, nullptr, bare_poll, nullptr);
  pthread_create(&blocked, nullptr, blocked_wait, nullptr);
  while (!g_bare_tid.load() || !g_blocked_tid.load()) usleep(100);
  usleep(100000);
  const uint64_t cmd0 = lcm.commands();
  const uint64_t m0 = thread_cpu_ns(poll_tid), b0 = thread_cpu_ns(g_bare_tid.load()),
                 k0 = thread_cpu_ns(g_blocked_tid.load()), w0 = bench::now_ns();
  sleep(2);
  const uint64_t m1 = thread_cpu_ns(poll_tid), b1 = thread_cpu_ns(g_bare_tid.load()),
                 k1 = thread_cpu_ns(g_blocked_tid.load()), w1 = bench::now_ns();
  const uint64_t cmd1 = lcm.commands();
  g_bare_quit.store(true);
  pthread_join(bare, nullptr);
  pthread_mutex_lock(&g_bare_lock);
  g_blocked_quit = true;
  pthread_cond_signal(&g_blocked_cond);
  pthread_mutex_unlock(&g_bare_lock);
  pthread_join(blocked, nullptr);
  const double wall = static_cast<double>(w1 - w0);

  bench::emit({"dio", "DI edge-to-callback latency, median", bench::median(latency_us), period, "us",
               "one pass period", bench::Goal::ratio_at_most, 1.0});
  bench::emit({"dio", "DI edge-to-callback latency, p99", bench::quantile(latency_us, 0.99), period, "us",
               "one pass period", bench::Goal::info, 0});
  bench::emit({"dio", "polling thread CPU, all entries free", 100.0 * static_cast<double>(m1 - m0) / wall,
               100.0 * static_cast<double>(k1 - k0) / wall, "% of a core", "thread blocked on a condition variable",
               bench::Goal::diff_at_most, 0.5});
  bench::note("dio: a bare lock + usleep(100) loop, what an idle monitor that kept passing would cost, used "
              "%.2f%% of a core",
              100.0 * static_cast<double>(b1 - b0) / wall);
  if (cmd1 != cmd0) fprintf(stderr, "bench: the idle monitor issued %llu driver commands\n",
                            static_cast<unsigned long long>(cmd1 - cmd0));
  return 0;
}
