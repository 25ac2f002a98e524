// Many threads at once: data, settings, modem and interface calls on ports
// that stay open, while other threads open and close other ports; and opens
// against releases of the whole library. Run under ThreadSanitizer this
// shows the locking is sound; in every build it checks that each port's
// driver ends up with the settings its record holds, and that no open port
// is left in the list of an uninitialised library.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "serial.h"
#include "sio.h"
#include "port_table.h"

namespace {

using devsim::testkit::SimDevice;
using Clock = std::chrono::steady_clock;

constexpr int kStable[] = {0, 1, 2};   // open for the whole run
constexpr int kCycled[] = {3, 4, 5};   // opened and closed over and over
constexpr auto kRunTime = std::chrono::milliseconds(2500);

struct Setting {
  int baud;
  int mode;
};
constexpr std::array<Setting, 4> kSettings = {{
    {9600, 0x03}, {115200, 0x1E}, {2400, 0x2B}, {921600, 0x00},
}};
constexpr std::array<int, 4> kFlows = {0x00, 0x03, 0x0C, 0x0F};

// What a termios means to the getters, to compare the driver's last copy
// with what the record holds.
struct Decoded {
  tcflag_t speed;
  tcflag_t format;
  tcflag_t flow_c;
  tcflag_t flow_i;
  bool operator==(const Decoded&) const = default;
};
Decoded decode(const termios& t) {
  return {t.c_cflag & (CBAUD | CBAUDEX), t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR),
          t.c_cflag & CRTSCTS, t.c_iflag & (IXON | IXOFF)};
}

// The far end: drains what the port sends and echoes part of it back.
void far_end(int fd, const std::atomic<bool>& stop) {
  char buf[512];
  while (!stop.load()) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      (void)!write(fd, buf, static_cast<size_t>(n < 64 ? n : 64));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

TEST(sio_stress, data_settings_and_open_close_at_once) {
  SimDevice dev;
  std::vector<int> far;
  for (int p : kStable) far.push_back(devsim::testkit::add_port(dev, p));
  for (int p : kCycled) far.push_back(devsim::testkit::add_port(dev, p));
  ASSERT_EQ(sio_init(), SIO_OK);
  for (int p : kStable) ASSERT_EQ(sio_open(p), SIO_OK);

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::array<std::atomic<int>, 3> last_setting{};
  std::array<std::atomic<int>, 3> last_flow{};
  std::array<std::atomic<long>, 3> cycles{};
  std::atomic<long> bytes_in{0};
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1);
  };

  std::vector<std::thread> threads;
  for (int fd : far) threads.emplace_back(far_end, fd, std::cref(stop));

  for (size_t i = 0; i < std::size(kStable); ++i) {
    const int p = kStable[i];
    // Writer and reader share the port; only the driver orders their bytes.
    threads.emplace_back([&, p] {
      const char msg[] = "stress-line-0123456789\n";
      while (!stop.load()) {
        const int n = sio_write(p, msg, sizeof msg - 1);
        check(n >= -1 && n <= static_cast<int>(sizeof msg - 1));
        const int rc = sio_putch(p, 'x');
        check(rc == SIO_OK || rc == SIO_ERR_IO);
        check(sio_oqueue(p) >= 0);
      }
    });
    threads.emplace_back([&, p] {
      char buf[256];
      while (!stop.load()) {
        int n = sio_read(p, buf, sizeof buf);
        if (n > 0) bytes_in.fetch_add(n);
        check(sio_iqueue(p) >= 0);
        (void)sio_getch(p);
      }
    });
    // Two setters on one port: speed and format against flow control.
    threads.emplace_back([&, p, i] {
      for (unsigned k = 0; !stop.load(); ++k) {
        const Setting& s = kSettings[k % kSettings.size()];
        if (k & 1) {
          check(sio_ioctl(p, s.baud, s.mode) == SIO_OK);
        } else {
          check(sio_ioctl(p, 9600, s.mode) == SIO_OK);
          check(sio_baud(p, s.baud) == SIO_OK);
        }
        last_setting[i].store(static_cast<int>(k % kSettings.size()));
        // Flow control changes meanwhile, but never speed or format: a
        // read-modify-write outside the lock would lose one or the other.
        check(sio_getbaud(p) == s.baud);
        check(sio_getmode(p) == s.mode);
        check(sio_port_to_fd(p) >= 0);
      }
    });
    threads.emplace_back([&, p, i] {
      for (unsigned k = 0; !stop.load(); ++k) {
        const int flow = kFlows[k % kFlows.size()];
        check(sio_flowctrl(p, flow) == SIO_OK);
        last_flow[i].store(flow);
        const int rts = sio_RTS(p, static_cast<int>(k & 1));
        check(rts == SIO_OK || rts == SIO_ERR_HWFLOW);
        const int lc = sio_lctrl(p, static_cast<int>(k & 3));
        check(lc == SIO_OK || lc == SIO_ERR_HWFLOW);
        check(sio_DTR(p, static_cast<int>(k & 1)) == SIO_OK);
        check(sio_lstatus(p) >= 0);
        check(sio_set_interface(p, static_cast<int>(k & 3)) == SIO_OK);
        int code = -1;
        check(sio_get_interface(p, &code) == SIO_OK && code >= 0 && code <= 3);
        check(sio_break_ex(p, 1000) == SIO_OK);
        check(sio_getflow(p) == flow);
      }
    });
  }

  // Each cycled port belongs to one thread, which alone calls on it.
  for (size_t i = 0; i < std::size(kCycled); ++i) {
    const int p = kCycled[i];
    threads.emplace_back([&, p, i] {
      while (!stop.load()) {
        if (sio_open(p) != SIO_OK) {
          failures.fetch_add(1);
          continue;
        }
        check(sio_getbaud(p) == 38400);
        check(sio_ioctl(p, 57600, 0x1E) == SIO_OK && sio_getmode(p) == 0x1E);
        check(sio_set_interface(p, 2) == SIO_OK);
        const int n = sio_write(p, "hello", 5);
        check(n >= -1 && n <= 5);
        const int fd = sio_port_to_fd(p);
        check(fd >= 0 && sio_fd_to_port(fd) == p);
        check(sio_close(p) == SIO_OK);
        check(sio_getbaud(p) == SIO_ERR_NOPORT);
        cycles[i].fetch_add(1);
      }
    });
  }

  std::this_thread::sleep_for(kRunTime);
  stop.store(true);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  for (const auto& c : cycles) EXPECT_GT(c.load(), 0);
  EXPECT_GT(bytes_in.load(), 0);

  // Each setter handed the driver the whole copy under the port's lock, so
  // the driver's last settings are the record's, and those are what the
  // setters asked for last.
  for (size_t i = 0; i < std::size(kStable); ++i) {
    const int p = kStable[i];
    SCOPED_TRACE(p);
    const Setting& s = kSettings[static_cast<size_t>(last_setting[i].load())];
    EXPECT_EQ(sio_getbaud(p), s.baud);
    EXPECT_EQ(sio_getmode(p), s.mode);
    const int flow = last_flow[i].load();
    EXPECT_EQ(sio_getflow(p), flow);
    auto driver = devsim::testkit::last_termios(dev, p);
    ASSERT_TRUE(driver.has_value());
    termios want = *driver;
    // Rebuild what the record should hold through a setter on a quiet port.
    ASSERT_EQ(sio_flowctrl(p, flow), SIO_OK);
    auto now = devsim::testkit::last_termios(dev, p);
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(decode(want) == decode(*now));
  }

  sio_release();
  for (int fd : far) close(fd);
}

// sio_open against sio_release. Only this thread opens (and so initialises)
// the library; the other only releases it. So right after an open that
// succeeded, the library is either initialised with the port in its list,
// or a release came after the open and left both empty. An open port in the
// list of an uninitialised library is one that no release will ever close.
TEST(sio_stress, open_against_release_leaves_no_port_behind) {
  SimDevice dev;
  const int far = devsim::testkit::add_port(dev, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> releases{0};
  std::thread releaser([&] {
    while (!stop.load()) {
      sio_release();
      releases.fetch_add(1);
    }
  });
  long opens = 0;
  long stranded = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < end) {
    if (sio_open(0) != SIO_OK) continue;
    ++opens;
    sio::MutexLock lock(sio::smutex);
    if (!sio::serial_init_flag.load() && sio::serial_info_head) ++stranded;
  }
  stop.store(true);
  releaser.join();

  EXPECT_EQ(stranded, 0) << "of " << opens << " opens";
  EXPECT_GT(opens, 100);
  EXPECT_GT(releases.load(), 100);
  sio_release();
  EXPECT_EQ(devsim::testkit::open_count(dev, 0), 0);
  close(far);
}

}  // namespace
