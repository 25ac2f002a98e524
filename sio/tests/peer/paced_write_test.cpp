// On a line paced at its rate, sio_block_write takes as long as the bytes
// take on the wire: 1920 bytes at 9600 baud 8N1 (10 bits each) are 2.0 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "serial.h"
#include "sio.h"
#include "testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(sio_paced_line, block_write_takes_the_line_time) {
  devsim::testkit::SimDevice dev;
  const int far = devsim::testkit::add_port(dev, 0);
  devsim::testkit::set_pace(dev, 0, true);
  ASSERT_EQ(sio_open(0), SIO_OK);
  ASSERT_EQ(sio_ioctl(0, 9600, SIO_DATA_BITS_8 | SIO_STOP_BITS_1 | SIO_PARITY_NONE), SIO_OK);

  const std::string data(1920, 'w');
  std::string half;
  std::thread reader([&] {
    // Half-way through, about half has arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    half = devsim::testkit::read_far(far, 1920, 0);
  });
  const auto start = Clock::now();
  EXPECT_EQ(sio_block_write(0, data.data(), static_cast<int>(data.size())), 1920);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  reader.join();
  EXPECT_NEAR(took, 2.0, 0.1);
  EXPECT_NEAR(static_cast<double>(half.size()), 960.0, 120.0);
  EXPECT_EQ(half + devsim::testkit::read_far(far, 1920 - half.size()), data);
  sio_release();
  close(far);
}

}  // namespace
