// DIO point access against the simulated control driver.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "dio.h"
#include "lcm.h"
#include "testkit.h"

using devsim::EventKind;
using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;

namespace {

// Preset in an output variable before a call: if it is still there afterwards, the function stored
// nothing. None of the values these tests give a point equals it.
constexpr int kUntouched = 0x5a5a;

// One row per library function, with the driver command it issues, so that a loop can put a fault
// on exactly that command and then call the function.
struct Call {
  const char* name;
  unsigned long command;
  // Calls the function on point; reads store into *out.
  std::function<int(int point, int* out)> run;
};

// The set row ignores out, so a check that out is untouched holds for it trivially; it has force
// for the two reads.
const Call kCalls[] = {
    {"set_dout_state", LCM_SET_DOUT, [](int p, int*) { return set_dout_state(p, 1); }},
    {"get_dout_state", LCM_GET_DOUT, [](int p, int* out) { return get_dout_state(p, out); }},
    {"get_din_state", LCM_GET_DIN, [](int p, int* out) { return get_din_state(p, out); }},
};

// Each open of the driver was followed by its close.
void expect_each_open_closed(const SimDevice& dev, size_t calls) {
  // depth is the number of descriptors open at this moment. Two opens in a row bring it to 2 and
  // fail inside the loop, while a last open with no close leaves it at 1 and fails at the end.
  auto ev = dev.events();
  size_t opens = 0;
  int depth = 0;
  for (const auto& e : ev) {
    if (e.kind == EventKind::open) {
      ++opens;
      EXPECT_EQ(e.a, O_RDWR) << "opened with other flags";
      EXPECT_EQ(++depth, 1) << "a descriptor was left open";
    } else if (e.kind == EventKind::close) {
      --depth;
    }
  }
  // One open for each call, so a descriptor kept from one call to the next would show up here as
  // too few opens.
  EXPECT_EQ(opens, calls);
  EXPECT_EQ(depth, 0);
}

}  // namespace

TEST(DioPoint, CommandNumbersAndRecord) {
  static_assert(sizeof(dio_request) == 8);
  // The simulator has its own constants for the commands. If the two sets drift apart, the build
  // stops here.
  static_assert(LCM_SET_DOUT == devsim::kLcmSetDout && LCM_GET_DOUT == devsim::kLcmGetDout &&
                LCM_GET_DIN == devsim::kLcmGetDin);
  dio_request r{};
  EXPECT_EQ(reinterpret_cast<char*>(&r.value) - reinterpret_cast<char*>(&r.point), 4);
}

TEST(DioPoint, SetsAndReadsThroughTheDriver) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(4, 1);
  EXPECT_EQ(set_dout_state(2, 1), DIO_OK);
  EXPECT_EQ(lcm.dout(2), 1);
  int v = kUntouched;
  EXPECT_EQ(get_dout_state(2, &v), DIO_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(set_dout_state(2, 0), DIO_OK);
  EXPECT_EQ(lcm.dout(2), 0);
  EXPECT_EQ(get_din_state(4, &v), DIO_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(get_din_state(5, &v), DIO_OK);
  EXPECT_EQ(v, 0);
  // Two sets and three reads, one command each.
  EXPECT_EQ(lcm.commands(), 5u);
  expect_each_open_closed(dev, 5);
}

TEST(DioPoint, BadArgumentsNeverOpenTheDriver) {
  SimDevice dev;
  Lcm lcm(dev);
  // The point is checked first: a bad point with a bad state is a bad point.
  struct Case {
    int point;
    int state;
    int result;
  };
  // 8 and -1 lie just outside the range 0 to 7. The rows 9 with 5 and INT_MIN with 2 are wrong in
  // both arguments and pin down the order of the checks.
  const Case sets[] = {{8, 1, DIO_ERR_POINT},       {-1, 0, DIO_ERR_POINT}, {9, 5, DIO_ERR_POINT},
                       {INT_MIN, 2, DIO_ERR_POINT}, {0, 2, DIO_ERR_VALUE},  {7, -1, DIO_ERR_VALUE},
                       {3, INT_MAX, DIO_ERR_VALUE}};
  for (const Case& c : sets) EXPECT_EQ(set_dout_state(c.point, c.state), c.result) << c.point << " " << c.state;
  for (int point : {8, -1, INT_MAX, INT_MIN}) {
    int v = kUntouched;
    EXPECT_EQ(get_din_state(point, &v), DIO_ERR_POINT);
    EXPECT_EQ(get_dout_state(point, &v), DIO_ERR_POINT);
    EXPECT_EQ(v, kUntouched);
  }
  EXPECT_EQ(lcm.opens(), 0u);
  EXPECT_EQ(lcm.commands(), 0u);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(lcm.dout(p), 0);
}

TEST(DioPoint, UnopenableDriverIsADeviceError) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_dout(1, 1);
  // The library opens the driver with O_RDWR, so a read-only driver fails at the open just as a
  // missing one does.
  for (const char* fault : {"missing", "readonly"}) {
    devsim::testkit::set_fault(dev, "lcm", fault);
    for (const Call& c : kCalls) {
      int v = kUntouched;
      EXPECT_EQ(c.run(1, &v), DIO_ERR_DEVICE) << c.name;
      EXPECT_EQ(v, kUntouched) << c.name;
    }
    // Lifted before the next round, so that each fault is tested alone.
    devsim::testkit::set_fault(dev, "lcm", fault, 0);
  }
  EXPECT_EQ(lcm.opens(), 0u);
  EXPECT_EQ(lcm.dout(1), 1);
}

TEST(DioPoint, FailedOrPositiveCommandIsADeviceErrorAfterClosing) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(3, 1);
  lcm.set_dout(3, 1);
  size_t calls = 0;
  for (const Call& c : kCalls) {
    // Only 0 from the driver counts as success. Positive results are tried too, since a check for
    // negative values alone would let them through.
    for (int result : {-EIO, -EINVAL, 1, 2, INT_MAX}) {
      if (result < 0)
        lcm.fail_command(c.command, 3, -result);
      else
        lcm.return_from_command(c.command, 3, result);
      int v = kUntouched;
      EXPECT_EQ(c.run(3, &v), DIO_ERR_DEVICE) << c.name << " " << result;
      EXPECT_EQ(v, kUntouched) << c.name << " " << result;
      ++calls;
    }
    lcm.clear_fault(c.command, 3);
    // Other points are not affected.
    int v = kUntouched;
    EXPECT_EQ(c.run(2, &v), DIO_OK) << c.name;
    ++calls;
  }
  // Three functions with five faulty calls and one good call each make 18 calls, and the failed
  // ones must close their descriptor too.
  expect_each_open_closed(dev, calls);
}

TEST(DioPoint, ReadValuesAreHandedOnUnchanged) {
  SimDevice dev;
  Lcm lcm(dev);
  // Levels are not reduced to 0 or 1. A reading of -1 is still a success, because the status is
  // returned apart from the value.
  for (int32_t value : {2, -1, 255, INT32_MAX, INT32_MIN}) {
    lcm.set_di(6, value);
    int v = kUntouched;
    EXPECT_EQ(get_din_state(6, &v), DIO_OK);
    EXPECT_EQ(v, value);
    lcm.set_dout(6, value);  // a driver's odd DO report too
    // Reset because the DI read left the same value in v, which would hide a DO read that stored
    // nothing.
    v = kUntouched;
    EXPECT_EQ(get_dout_state(6, &v), DIO_OK);
    EXPECT_EQ(v, value);
  }
}
