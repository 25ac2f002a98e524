// A simulated device with ports 0 to 3 for each sio test; the library is
// released after every test so that the next one starts uninitialised.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "serial.h"
#include "sio.h"
#include "testkit.h"

class SioTest : public ::testing::Test {
 protected:
  static constexpr int kPorts = 4;

  void SetUp() override {
    for (int p = 0; p < kPorts; ++p) far[p] = devsim::testkit::add_port(dev, p);
  }
  void TearDown() override {
    sio_release();
    for (int fd : far) close(fd);
  }

  devsim::testkit::SimDevice dev;
  int far[kPorts] = {};  // the other end of each port's line
};
