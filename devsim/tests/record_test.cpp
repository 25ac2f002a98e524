// The recording preload in a program of this build's target (under the
// emulator in cross builds), with devsim's preload behind it and a scenario
// at the far end: its log, turned into steps, is the exchange again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../script/recording.h"
#include "../script/script.h"
#include "program.h"
#include "testkit.h"
#include "tool_device.h"

// Runs the relay program against a scripted far end with a recording preload in front of the
// simulator's, then turns the raw log into scenario text and checks that text. The scenario tool
// runs on its own thread while the test thread starts the program, so the tool must be seen
// holding the port before the program starts, and is joined before its result is judged. The log
// is read after the program has been stopped with SIGTERM and has finished. The checks cover the
// recorded steps, their order, and that the text parses as a scenario again.
extern char** environ;

using namespace devsim::testkit;

TEST(devsim_record, preload_logs_what_a_program_does_on_its_port_and_points) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  const std::string scenario = t.dir() + "/far.scenario";
  std::ofstream(scenario) << "expect 0 \"ready\\r\\n\"\n"
                             "send 0 \"DO1 on\\r\\n\"\n"
                             "expect 0 \"OK\\r\\n\"\n"
                             "di 1 on\n"
                             "expect 0 \"DI1 on\\r\\n\"\n";
  // The thread stores its result here, so on every path far is read only after tool.join().
  ToolRun far{-1, {}};
  std::thread tool([&] { far = t.run("script '" + scenario + "'"); });
  // The program's greeting is heard only by a far end that is there.
  bool there = false;
  for (int i = 0; i < 300 && !there; ++i) {
    there = t.run("port 0").output.find("far end: a program holds the peer") != std::string::npos;
    if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The join comes before FAIL, which returns from the test: destroying a std::thread that is
  // still joinable ends the process.
  if (!there) {
    tool.join();
    FAIL() << "the scenario's far end did not show on ttyM0: " << far.output;
  }

  const std::string log = t.dir() + "/record.log";
  std::vector<std::string> env;
  // The inherited LD_PRELOAD is left out because a combined one is added below, and two entries of
  // one name would be ambiguous.
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  const char* sim = getenv("LD_PRELOAD");
  // The recorder is listed first so that its functions are found before the simulator's. With no
  // inherited preload, no colon is added.
  env.push_back(std::string("LD_PRELOAD=") + getenv("RECORD_PRELOAD") + (sim && *sim ? std::string(":") + sim : ""));
  env.push_back("DEVSIM_RECORD_LOG=" + log);
  std::vector<std::string> argv = {getenv("RELAY_PANEL")};
  if (const char* emu = getenv("FIELDKIT_EMULATOR"); emu && *emu) argv.insert(argv.begin(), emu);
  // Taken before the program starts, so that no logged time lies before the start given to the
  // conversion.
  const uint64_t start = devsim::monotonic_ns();
  Program program(argv, {.env = env});
  ASSERT_TRUE(program.started());
  tool.join();
  EXPECT_EQ(far.status, 0) << far.output;
  program.signal(SIGTERM);
  const Program::Result r = program.finish();
  EXPECT_EQ(r.err, "");

  std::stringstream raw;
  raw << std::ifstream(log).rdbuf();
  int skipped = -1;
  const std::string text =
      devsim::script::recording_to_script(raw.str(), {"relay_panel", start, devsim::monotonic_ns(), ""}, &skipped);
  EXPECT_EQ(skipped, 0) << raw.str();
  // Texts that end in "within " stop short of the measured time, which differs from run to run.
  for (const char* step : {"# ttyM0 opened", "# ttyM0 settings: 115200 8N1, flow none, clocal",
                           "expect 0 \"ready\\r\\n\" within ", "send 0 \"DO1 on\\r\\n\"\n", "expect do 1 on within ",
                           "expect 0 \"OK\\r\\n\" within ", "di 1 on\n", "expect 0 \"DI1 on\\r\\n\" within "})
    EXPECT_NE(text.find(step), std::string::npos) << step << "\n" << text;
  // In the order they happened.
  EXPECT_LT(text.find("expect 0 \"ready"), text.find("send 0 \"DO1 on"));
  EXPECT_LT(text.find("send 0 \"DO1 on"), text.find("expect 0 \"OK"));
  EXPECT_LT(text.find("di 1 on"), text.find("expect 0 \"DI1 on"));
  devsim::script::Script s;
  std::string why;
  EXPECT_TRUE(devsim::script::parse_script(text, &s, &why)) << why;
}
