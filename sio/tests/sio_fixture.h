// A simulated device with ports 0 to 5 for each sio test; the library is
// released after every test so that the next one starts uninitialised.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "serial.h"
#include "sio.h"
#include "testkit.h"

class SioTest : public ::testing::Test {
 protected:
  static constexpr int kPorts = 6;

  void SetUp() override {
    for (int p = 0; p < kPorts; ++p) far[p] = devsim::testkit::add_port(dev, p);
  }
  void TearDown() override {
    sio_release();
    for (int fd : far)
      if (fd >= 0) close(fd);
  }

  // Ends the line from the far side: the port sees a hang-up.
  void close_far(int port) {
    close(far[port]);
    far[port] = -1;
  }

  devsim::testkit::SimDevice dev;
  int far[kPorts] = {};  // the other end of each port's line; -1 once closed
};

// SioTest with port Port opened before each test.
template <int Port>
class SioOpenPortTest : public SioTest {
  static_assert(Port >= 0 && Port < kPorts);

 protected:
  static constexpr int kPort = Port;

  void SetUp() override {
    SioTest::SetUp();
    ASSERT_EQ(sio_open(kPort), SIO_OK);
  }
};
