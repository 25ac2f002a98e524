// sio_block_read wake-up: the time from the peer's write to the call's
// return, against a plain blocking read of the same pty. The peer writes one
// byte at a random moment 1 to 11 ms after the reader has gone to wait, so
// the writes fall at every phase of the call's 10 ms poll.
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_common.h"
#include "sio.h"

namespace {

constexpr int kSamples = 150;  // per variant

struct Peer {
  const bench::SimPorts* ports;
  std::atomic<int> go{0};       // a reader is about to wait; write once
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> quit{false};
};

void* peer_main(void* arg) {
  auto* peer = static_cast<Peer*>(arg);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(1000, 11000);
  while (!peer->quit.load()) {
    if (!peer->go.exchange(0)) {
      usleep(50);
      continue;
    }
    usleep(static_cast<useconds_t>(delay_us(rng)));
    peer->sent.store(bench::now_ns());
    if (write(peer->ports->master(0), "x", 1) != 1) bench::die("peer write failed");
  }
  return nullptr;
}

// Latency in microseconds of one wake-up through fn.
template <class Fn>
double one(Peer& peer, Fn fn) {
  peer.sent.store(0);
  peer.go.store(1);
  fn();
  uint64_t back = bench::now_ns();
  uint64_t sent = peer.sent.load();
  if (!sent || back < sent) bench::die("the read returned before the peer wrote");
  return static_cast<double>(back - sent) / 1000.0;
}

}  // namespace

int main() {
  bench::SimPorts ports(1);
  if (sio_open(0) != SIO_OK) bench::die("sio_open(0) failed");
  // The plain reader: the same pty, opened blocking. It needs VMIN 1 to
  // block; sio's descriptor is non-blocking, so that setting leaves it alone.
  int fd = open(ports.slave_path(0).c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) bench::die("cannot open %s", ports.slave_path(0).c_str());
  termios tio;
  if (tcgetattr(fd, &tio) != 0) bench::die("tcgetattr failed");
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) bench::die("tcsetattr failed");

  Peer peer;
  peer.ports = &ports;
  pthread_t tid;
  pthread_create(&tid, nullptr, peer_main, &peer);

  std::vector<double> sio_us, plain_us;
  char c;
  for (int i = 0; i < kSamples; ++i) {  // alternate, so both see the same load
    sio_us.push_back(one(peer, [&] {
      if (sio_block_read(0, &c, 1) != 1) bench::die("sio_block_read failed");
    }));
    plain_us.push_back(one(peer, [&] {
      if (read(fd, &c, 1) != 1) bench::die("read failed");
    }));
  }
  peer.quit.store(true);
  pthread_join(tid, nullptr);
  close(fd);
  sio_release();

  bench::emit({"sio", "sio_block_read wake-up, median", bench::median(sio_us), bench::median(plain_us), "us",
               "blocking read()", bench::Goal::diff_at_most, 1000});
  bench::emit({"sio", "sio_block_read wake-up, p99", bench::quantile(sio_us, 0.99),
               bench::quantile(plain_us, 0.99), "us", "blocking read()", bench::Goal::info, 0});
  return 0;
}
