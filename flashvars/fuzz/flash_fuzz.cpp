// libFuzzer harness: sequences of loads, edits and writes under the
// simulated flash's faults, the input's bytes making every choice (see
// flashvars/tests/sequence.h for the invariants). Runs under the devsim
// preload, on a simulated device of its own:
//   LD_PRELOAD=.../libdevsim.so ASAN_OPTIONS=verify_asan_link_order=0 flashvars_flash_fuzz
#include <cstdio>
#include <cstdlib>

#include "sequence.h"

using namespace fvtest;

namespace {

SimDevice* g_dev;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!devsim::testkit::preload_active()) {
    fprintf(stderr, "flashvars_flash_fuzz: run under the devsim preload (LD_PRELOAD)\n");
    exit(2);
  }
  g_dev = new SimDevice;  // for the whole run; removed at exit
  atexit([] { delete g_dev; });  // (delete of null after a failure is nothing)
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  Sequence s{*g_dev,
             [&]() -> uint32_t {
               uint32_t v = 0;
               for (int i = 0; i < 4; ++i) v = v << 8 | (at < size ? data[at++] : 0);
               return v;
             },
             [](const std::string& what) {
               fprintf(stderr, "flashvars_flash_fuzz: %s\n", what.c_str());
               delete g_dev;  // no state directory left behind
               g_dev = nullptr;
               abort();
             }};
  s.run(24, [&] { return at >= size; });
  return 0;
}
