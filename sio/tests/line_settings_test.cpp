// Line settings on a simulated port: what the getters report and what the
// driver was handed with tcsetattr.
#include <termios.h>

#include <climits>
#include <cstdint>

#include "sio_fixture.h"
#include "port_table.h"

namespace {

using devsim::SerialFault;

constexpr tcflag_t kSpeed = CBAUD | CBAUDEX;
constexpr tcflag_t kFormat = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

class sio_line_settings : public SioOpenPortTest<3> {
 protected:
  // The settings the driver last accepted for the port.
  termios driver() {
    auto tio = devsim::testkit::last_termios(dev, kPort);
    EXPECT_TRUE(tio.has_value());
    return tio.value_or(termios{});
  }
  unsigned handed() { return devsim::testkit::termios_count(dev, kPort); }
};

TEST_F(sio_line_settings, defaults_after_open) {
  EXPECT_EQ(sio_getbaud(kPort), 38400);
  EXPECT_EQ(sio_getmode(kPort), 0x03);
  EXPECT_EQ(sio_getflow(kPort), 0x00);
}

struct SpeedCase {
  int baud;
  tcflag_t code;  // what reaches the driver
  int reported;   // what sio_getbaud says afterwards
};

constexpr SpeedCase kSpeeds[] = {
    {50, B50, 50},             {75, B75, 75},
    {110, B110, 110},          {134, B134, 134},
    {150, B150, 150},          {300, B300, 300},
    {600, B600, 600},          {1200, B1200, 1200},
    {1800, B1800, 1800},       {2400, B2400, 2400},
    {4800, B4800, 4800},       {7200, B2400, 2400},
    {9600, B9600, 9600},       {19200, B19200, 19200},
    {38400, B38400, 38400},    {57600, B57600, 57600},
    {115200, B115200, 115200}, {230400, B230400, 230400},
    {460800, B460800, 460800}, {921600, B921600, 921600},
};

TEST_F(sio_line_settings, every_rate_reaches_the_driver_and_reads_back) {
  ASSERT_EQ(sio_ioctl(kPort, 9600, SIO_DATA_BITS_7 | SIO_STOP_BITS_2 | SIO_PARITY_EVEN), SIO_OK);
  ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_HARDWARE | SIO_FLOW_SOFTWARE), SIO_OK);
  const termios before = driver();
  for (const SpeedCase& c : kSpeeds) {
    SCOPED_TRACE(c.baud);
    ASSERT_EQ(sio_baud(kPort, c.baud), SIO_OK);
    const termios got = driver();
    EXPECT_EQ(got.c_cflag & kSpeed, c.code);
    // Only the speed bits change.
    EXPECT_EQ(got.c_cflag & ~kSpeed, before.c_cflag & ~kSpeed);
    EXPECT_EQ(got.c_iflag, before.c_iflag);
    EXPECT_EQ(sio_getbaud(kPort), c.reported);
    EXPECT_EQ(sio_getmode(kPort), 0x1E);
    EXPECT_EQ(sio_getflow(kPort), 0x0F);

    ASSERT_EQ(sio_ioctl(kPort, c.baud, SIO_DATA_BITS_8), SIO_OK);
    EXPECT_EQ(driver().c_cflag & kSpeed, c.code);
    EXPECT_EQ(sio_getbaud(kPort), c.reported);
    ASSERT_EQ(sio_ioctl(kPort, 9600, SIO_DATA_BITS_7 | SIO_STOP_BITS_2 | SIO_PARITY_EVEN), SIO_OK);
  }
}

TEST_F(sio_line_settings, unknown_rates_change_nothing) {
  ASSERT_EQ(sio_ioctl(kPort, 4800, 0x1E), SIO_OK);
  ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_SOFTWARE), SIO_OK);
  const termios before = driver();
  const unsigned count = handed();
  for (int baud : {0, 200, 76800, -1, 7201, 1000000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(baud);
    EXPECT_EQ(sio_baud(kPort, baud), SIO_ERR_PARAM);
    EXPECT_EQ(sio_ioctl(kPort, baud, SIO_DATA_BITS_8), SIO_ERR_PARAM);
    EXPECT_EQ(sio_getbaud(kPort), 4800);
    EXPECT_EQ(sio_getmode(kPort), 0x1E);
    EXPECT_EQ(sio_getflow(kPort), 0x0C);
  }
  EXPECT_EQ(handed(), count);
  EXPECT_EQ(driver().c_cflag, before.c_cflag);
}

struct ModeCase {
  int baud;
  int mode;
  tcflag_t format;  // the format bits the driver gets
  int reported;     // sio_getmode afterwards
};

// Applied one after another on one port, so each row also shows that the
// previous row's bits are cleared.
constexpr ModeCase kModes[] = {
    {9600, 0x03, CS8, 0x03},
    {9600, 0x43, CS8, 0x03},  // bits above 5 are ignored
    {9600, 0x3F, CS8 | CSTOPB | PARENB | CMSPAR, 0x3F},
    {9600, 0x13, CS8, 0x03},  // parity field 0x10 is no parity
    {9600, 0x2B, CS8 | PARENB | PARODD | CMSPAR, 0x2B},
    {19200, 0x00, CS5, 0x00},
    {9600, 0x1E, CS7 | CSTOPB | PARENB, 0x1E},
    {9600, 0x09, CS6 | PARENB | PARODD, 0x09},
    {57600, 0x27, CS8 | CSTOPB, 0x07},  // parity field 0x20 is no parity
    {9600, 0x3B, CS8 | PARENB | CMSPAR, 0x3B},
    {300, 0x36, CS7 | CSTOPB, 0x06},  // parity field 0x30 is no parity
    {9600, -1, CS8 | CSTOPB | PARENB | CMSPAR, 0x3F},
};

TEST_F(sio_line_settings, mode_values_reach_the_driver_and_read_back) {
  ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_HARDWARE), SIO_OK);
  const termios opened = driver();
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(sio_ioctl(kPort, c.baud, c.mode), SIO_OK);
    const termios got = driver();
    EXPECT_EQ(got.c_cflag & kFormat, c.format);
    EXPECT_EQ(sio_getmode(kPort), c.reported);
    EXPECT_EQ(sio_getbaud(kPort), c.baud);
    // Receiver, local mode and flow control stay as they were.
    EXPECT_EQ(got.c_cflag & ~(kFormat | kSpeed), opened.c_cflag & ~(kFormat | kSpeed));
    EXPECT_EQ(got.c_iflag, opened.c_iflag);
    EXPECT_EQ(sio_getflow(kPort), SIO_FLOW_HARDWARE);
  }
}

struct FlowCase {
  int flow;
  int reported;
};

constexpr FlowCase kFlows[] = {
    {0x01, 0x03}, {0x00, 0x00}, {0x02, 0x03}, {0x04, 0x0C}, {0x0F, 0x0F},
    {0x10, 0x00},  // bits above 3 are ignored: both kinds off
    {0x08, 0x0C}, {0x05, 0x0F}, {0x03, 0x03}, {-1, 0x0F},
};

TEST_F(sio_line_settings, flow_values_reach_the_driver_and_read_back) {
  ASSERT_EQ(sio_ioctl(kPort, 115200, 0x1E), SIO_OK);
  const termios opened = driver();
  for (const FlowCase& c : kFlows) {
    SCOPED_TRACE(c.flow);
    ASSERT_EQ(sio_flowctrl(kPort, c.flow), SIO_OK);
    const termios got = driver();
    const bool hw = (c.reported & SIO_FLOW_HARDWARE) != 0;
    const bool sw = (c.reported & SIO_FLOW_SOFTWARE) != 0;
    EXPECT_EQ(got.c_cflag & CRTSCTS, hw ? static_cast<tcflag_t>(CRTSCTS) : 0u);
    EXPECT_EQ(got.c_iflag & (IXON | IXOFF), sw ? static_cast<tcflag_t>(IXON | IXOFF) : 0u);
    EXPECT_EQ(sio_getflow(kPort), c.reported);
    // Speed, format and the rest of both words stay.
    EXPECT_EQ(got.c_cflag & ~static_cast<tcflag_t>(CRTSCTS), opened.c_cflag & ~static_cast<tcflag_t>(CRTSCTS));
    EXPECT_EQ(got.c_iflag & ~static_cast<tcflag_t>(IXON | IXOFF), opened.c_iflag);
    EXPECT_EQ(sio_getbaud(kPort), 115200);
    EXPECT_EQ(sio_getmode(kPort), 0x1E);
  }
}

TEST_F(sio_line_settings, each_setter_leaves_the_others_alone) {
  ASSERT_EQ(sio_ioctl(kPort, 230400, 0x2E), SIO_OK);
  ASSERT_EQ(sio_flowctrl(kPort, 0x0F), SIO_OK);
  EXPECT_EQ(sio_getbaud(kPort), 230400);
  EXPECT_EQ(sio_getmode(kPort), 0x2E);

  ASSERT_EQ(sio_baud(kPort, 1200), SIO_OK);
  EXPECT_EQ(sio_getmode(kPort), 0x2E);
  EXPECT_EQ(sio_getflow(kPort), 0x0F);

  ASSERT_EQ(sio_ioctl(kPort, 19200, 0x01), SIO_OK);
  EXPECT_EQ(sio_getflow(kPort), 0x0F);
  EXPECT_EQ(driver().c_cflag & CRTSCTS, static_cast<tcflag_t>(CRTSCTS));

  ASSERT_EQ(sio_flowctrl(kPort, 0x00), SIO_OK);
  EXPECT_EQ(sio_getbaud(kPort), 19200);
  EXPECT_EQ(sio_getmode(kPort), 0x01);
  const termios got = driver();
  EXPECT_EQ(got.c_cflag & (kSpeed | kFormat), static_cast<tcflag_t>(B19200 | CS6));
  EXPECT_EQ(got.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
}

TEST_F(sio_line_settings, refused_settings_leave_what_the_driver_holds) {
  ASSERT_EQ(sio_ioctl(kPort, 4800, 0x1E), SIO_OK);
  ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_HARDWARE), SIO_OK);
  const unsigned count = handed();
  devsim::testkit::set_serial_fault(dev, kPort, SerialFault::tcsetattr, true);
  EXPECT_EQ(sio_ioctl(kPort, 57600, 0x03), SIO_ERR_SYSTEM);
  EXPECT_EQ(sio_baud(kPort, 1200), SIO_ERR_SYSTEM);
  EXPECT_EQ(sio_flowctrl(kPort, SIO_FLOW_SOFTWARE), SIO_ERR_SYSTEM);
  EXPECT_EQ(handed(), count);
  // The getters report the settings the driver kept, not the requests.
  EXPECT_EQ(sio_getbaud(kPort), 4800);
  EXPECT_EQ(sio_getmode(kPort), 0x1E);
  EXPECT_EQ(sio_getflow(kPort), SIO_FLOW_HARDWARE);

  // The next accepted call hands over the copy whole: none of the refused
  // bits come back with it.
  devsim::testkit::set_serial_fault(dev, kPort, SerialFault::tcsetattr, false);
  ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_SOFTWARE), SIO_OK);
  const termios got = driver();
  EXPECT_EQ(got.c_cflag & (kSpeed | kFormat | CRTSCTS), static_cast<tcflag_t>(B4800 | CS7 | CSTOPB | PARENB));
  EXPECT_EQ(got.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(sio_getflow(kPort), SIO_FLOW_SOFTWARE);
}

// A UART whose clock reaches only 115200 keeps its old speed for faster
// requests, and its tcsetattr still succeeds: the setters tell from reading
// the settings back, and the getters then report the speed the driver holds.
TEST_F(sio_line_settings, speeds_above_the_uart_maximum_are_reported_and_not_kept) {
  devsim::testkit::set_max_baud(dev, kPort, 115200);
  ASSERT_EQ(sio_ioctl(kPort, 9600, 0x1E), SIO_OK);
  ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_HARDWARE), SIO_OK);
  int held = 9600;
  tcflag_t held_code = B9600;
  for (const SpeedCase& c : kSpeeds) {
    SCOPED_TRACE(c.baud);
    const bool fits = c.baud <= 115200;
    EXPECT_EQ(sio_baud(kPort, c.baud), fits ? SIO_OK : SIO_ERR_SYSTEM);
    if (fits) {
      held = c.reported;
      held_code = c.code;
    }
    EXPECT_EQ(driver().c_cflag & kSpeed, held_code);
    EXPECT_EQ(sio_getbaud(kPort), held);
    EXPECT_EQ(sio_getmode(kPort), 0x1E);
    EXPECT_EQ(sio_getflow(kPort), SIO_FLOW_HARDWARE);
  }
  // sio_ioctl: the format is applied, the speed is not.
  ASSERT_EQ(sio_baud(kPort, 57600), SIO_OK);
  EXPECT_EQ(sio_ioctl(kPort, 460800, 0x03), SIO_ERR_SYSTEM);
  EXPECT_EQ(sio_getbaud(kPort), 57600);
  EXPECT_EQ(sio_getmode(kPort), 0x03);
  EXPECT_EQ(driver().c_cflag & (kSpeed | kFormat), static_cast<tcflag_t>(B57600 | CS8));
  // A later setter hands over the speed the driver holds, not the refused one.
  ASSERT_EQ(sio_flowctrl(kPort, SIO_FLOW_NONE), SIO_OK);
  EXPECT_EQ(driver().c_cflag & kSpeed, static_cast<tcflag_t>(B57600));
}

// A speed code that no row holds is reported as a system error. No setter
// can put one in the record, so the test writes it there.
TEST_F(sio_line_settings, unknown_speed_code_in_the_record) {
  sio::serial_info* info;
  {
    sio::MutexLock lock(sio::smutex);
    info = sio::searchport(kPort);
  }
  ASSERT_NE(info, nullptr);
  for (tcflag_t code : {tcflag_t{B0}, tcflag_t{B200}, tcflag_t{B500000}, tcflag_t{B576000}, tcflag_t{B4000000}}) {
    SCOPED_TRACE(code);
    {
      sio::MutexLock lock(info->mutex);
      info->tio.c_cflag = (info->tio.c_cflag & ~kSpeed) | code;
    }
    EXPECT_EQ(sio_getbaud(kPort), SIO_ERR_SYSTEM);
    EXPECT_EQ(sio_getmode(kPort), 0x03);
  }
  ASSERT_EQ(sio_baud(kPort, 600), SIO_OK);
  EXPECT_EQ(sio_getbaud(kPort), 600);
}

TEST_F(sio_line_settings, reopened_port_starts_from_the_defaults) {
  ASSERT_EQ(sio_ioctl(kPort, 921600, 0x3F), SIO_OK);
  ASSERT_EQ(sio_flowctrl(kPort, 0x0F), SIO_OK);
  ASSERT_EQ(sio_close(kPort), SIO_OK);
  ASSERT_EQ(sio_open(kPort), SIO_OK);
  EXPECT_EQ(sio_getbaud(kPort), 38400);
  EXPECT_EQ(sio_getmode(kPort), 0x03);
  EXPECT_EQ(sio_getflow(kPort), 0x00);
}

}  // namespace
