// sio_read and sio_write against plain read and write on the same pty
// descriptor, with 1 and with 32 ports open and with 8 threads on 8 ports.
//
// The machines are shared and noisy, so the two variants are measured in
// alternating batches (in random order within each pair) and compared by
// their medians. The far end of the line is fed or drained between batches,
// outside the timed part, so both variants see the same line state and only
// the calls themselves are compared. With 8 threads all threads run the same
// variant at the same time (a barrier around each batch), so sio's global
// lock sees its real contention.
//
// For reference, the same calls on the same descriptor made as raw system
// calls show what the devsim preload itself adds per call.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "sio.h"

namespace {

constexpr int kPorts = 32;
constexpr int kThreads = 8;

enum class Op { write, read };
enum class Via { plain, sio, raw };  // raw: syscall(), past the preload

struct Figure {
  Op op;
  int len;
  int open;     // ports 0..open-1 are open
  int threads;  // 1: the last port opened (the longest lookup); else ports 0..threads-1
  bool with_raw;
};

int g_open = 0;

void open_ports(int n) {
  if (g_open == n) return;
  sio_release();
  for (int p = 0; p < n; ++p)
    if (sio_open(p) != SIO_OK) bench::die("sio_open(%d) failed", p);
  g_open = n;
}

int call(Op op, Via via, int port, int fd, char* buf, int len) {
  const size_t n = static_cast<size_t>(len);
  switch (via) {
    case Via::sio: return op == Op::write ? sio_write(port, buf, len) : sio_read(port, buf, len);
    case Via::plain:
      return static_cast<int>(op == Op::write ? write(fd, buf, n) : read(fd, buf, n));
    case Via::raw:
      return static_cast<int>(op == Op::write ? syscall(SYS_write, fd, buf, n) : syscall(SYS_read, fd, buf, n));
  }
  return -1;
}

// ns per call of one batch: a couple of KiB at most, well inside a pty's
// buffer either way.
double batch(const bench::SimPorts& ports, Op op, Via via, int port, int fd, int len) {
  const int calls = len == 1 ? 512 : 2;
  const size_t bytes = static_cast<size_t>(calls) * static_cast<size_t>(len);
  std::array<char, 1024> buf{};
  if (op == Op::read) ports.feed(port, bytes);
  long moved = 0;
  const uint64_t t0 = bench::now_ns();
  for (int i = 0; i < calls; ++i) {
    int r = call(op, via, port, fd, buf.data(), len);
    moved += r > 0 ? r : 0;
  }
  const uint64_t t1 = bench::now_ns();
  if (moved != static_cast<long>(bytes)) bench::die("a batch moved %ld of %zu bytes", moved, bytes);
  if (op == Op::write) ports.drain(port, bytes);
  return static_cast<double>(t1 - t0) / calls;
}

struct Result {
  std::vector<double> ns[3];  // by Via, in the order measured
};

// Median of the ratios of neighbouring batches (a over b, the same round and
// thread), which cancels the slow drift of a shared machine.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  return bench::median(r);
}

Result measure(const bench::SimPorts& ports, const Figure& f, int pairs) {
  open_ports(f.open);
  std::vector<Via> vias = {Via::plain, Via::sio};
  if (f.with_raw) vias.push_back(Via::raw);
  // The order of the variants in each round, the same for every thread.
  std::mt19937 rng(42);
  std::vector<std::vector<Via>> rounds;
  for (int i = 0; i < pairs; ++i) {
    std::vector<Via> r = vias;
    std::shuffle(r.begin(), r.end(), rng);
    rounds.push_back(r);
  }
  Result res;
  std::vector<Result> per(static_cast<size_t>(f.threads));
  std::barrier sync(f.threads);
  auto worker = [&](int t) {
    const int port = f.threads == 1 ? f.open - 1 : t;
    const int fd = sio_port_to_fd(port);
    if (fd < 0) bench::die("port %d is not open", port);
    // Warm up caches and the line before anything counts.
    for (Via v : vias) batch(ports, f.op, v, port, fd, f.len);
    for (const auto& r : rounds)
      for (Via v : r) {
        sync.arrive_and_wait();
        per[static_cast<size_t>(t)].ns[static_cast<int>(v)].push_back(batch(ports, f.op, v, port, fd, f.len));
      }
  };
  if (f.threads == 1) {
    worker(0);
  } else {
    std::vector<std::thread> ts;
    for (int t = 0; t < f.threads; ++t) ts.emplace_back(worker, t);
    for (auto& t : ts) t.join();
  }
  for (const Result& r : per)
    for (int v = 0; v < 3; ++v) res.ns[v].insert(res.ns[v].end(), r.ns[v].begin(), r.ns[v].end());
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? atoi(argv[1]) : 300;
  if (pairs < 1) bench::die("usage: bench_sio [ROUNDS]");
  bench::SimPorts ports(kPorts);

  for (Op op : {Op::write, Op::read})
    for (int len : {1, 1024})
      for (int k = 0; k < 3; ++k) {
        Figure f{op, len, k == 1 ? kPorts : k == 2 ? kThreads : 1, k == 2 ? kThreads : 1, k == 0};
        Result r = measure(ports, f, pairs);
        const char* name = op == Op::write ? "write" : "read";
        char fig[96];
        snprintf(fig, sizeof fig, "sio_%s %d B, %s", name, len,
                 k == 2 ? "8 threads on 8 ports" : k == 1 ? "32 ports open" : "1 port open");
        const double sio = bench::median(r.ns[static_cast<int>(Via::sio)]);
        const double plain = bench::median(r.ns[static_cast<int>(Via::plain)]);
        // With 8 threads the lookup takes no global lock for an open port,
        // so the 1-byte calls, where the lookup weighs most, hold the same
        // target as with one thread.
        const bool target = f.threads == 1 || len == 1;
        bench::emit({"sio", fig, sio, plain, "ns/call", std::string(name) + "()",
                     target ? bench::Goal::ratio_at_most : bench::Goal::info, target ? 1.05 : 0,
                     paired_ratio(r.ns[static_cast<int>(Via::sio)], r.ns[static_cast<int>(Via::plain)])});
        if (f.with_raw) {
          snprintf(fig, sizeof fig, "%s() %d B on a simulated port", name, len);
          bench::emit({"preload", fig, plain, bench::median(r.ns[static_cast<int>(Via::raw)]), "ns/call",
                       std::string("raw syscall ") + name, bench::Goal::info, 0,
                       paired_ratio(r.ns[static_cast<int>(Via::plain)], r.ns[static_cast<int>(Via::raw)])});
        }
      }
  // What the port guard costs by itself: a read of 0 bytes makes no system
  // call, so it is the guard and the argument checks alone.
  for (int open : {1, kPorts}) {
    open_ports(open);
    std::vector<double> v;
    char c;
    for (int i = 0; i < 200; ++i) {
      const uint64_t t0 = bench::now_ns();
      for (int k = 0; k < 1000; ++k) sio_read(open - 1, &c, 0);
      v.push_back(static_cast<double>(bench::now_ns() - t0) / 1000);
    }
    bench::note("sio port guard alone (sio_read of 0 bytes, no system call) with %d port%s open: %.0f ns/call",
                open, open > 1 ? "s" : "", bench::median(v));
  }
  sio_release();
  return 0;
}
