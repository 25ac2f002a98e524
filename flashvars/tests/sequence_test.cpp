// The store's writes under random sequences of the flash's faults (see
// sequence.h). Seeds are fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "sequence.h"

using namespace fvtest;

TEST(flashvars_sequence, writes_leave_the_old_image_or_the_new_one) {
  for (uint32_t seed = 1; seed <= 150 && !HasFailure(); ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    SimDevice dev;
    Sequence s{dev, [&] { return static_cast<uint32_t>(rng()); }, [](const std::string& what) { ADD_FAILURE() << what; }};
    s.run(16, [] { return testing::Test::HasFailure(); });
  }
}
