// The README's flashvars example, built from the README, on a partition
// that devsim makes with an empty configuration: it runs as written and
// prints what the README says.
#include <gtest/gtest.h>

#include "helpers.h"
#include "program.h"

using devsim::testkit::mtd_contents;
using devsim::testkit::run_program;
using devsim::testkit::run_tool;
using devsim::testkit::SimDevice;
using namespace fvtest;

TEST(flashvars_readme, example_runs_on_a_fresh_configuration) {
  const char* example = getenv("FLASHVARS_README_EXAMPLE");
  ASSERT_NE(example, nullptr) << "run through ctest";
  for (const char* order : {"be", "le"}) {
    SCOPED_TRACE(order);
    SimDevice dev;
    const auto made = run_tool(std::string("mtd create --config --order ") + order);
    ASSERT_EQ(made.status, 0) << made.output;
    for (int run = 0; run < 2; ++run) {  // the first adds the object, the second finds it
      const auto r = run_program({example});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "hostname: fieldkit\n");
      EXPECT_EQ(r.err, "");
    }
    const Bytes flash = mtd_contents(dev, 0, CONFIG_SIZE);
    ASSERT_EQ(config_load_image(flash.data(), flash.size()), 0);
    EXPECT_EQ(config_check(), CONFIG_CHECK_OK);
    EXPECT_EQ(config_big_endian(), std::string(order) == "be" ? 1 : 0);
    EXPECT_EQ(config_type("hostname"), CONFIG_TEXT_3);
  }
  // Erased flash is no configuration: the example says so and changes nothing.
  SimDevice dev;
  ASSERT_EQ(run_tool("mtd create").status, 0);
  const auto r = run_program({example});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no valid configuration\n");
}
