// dio watch on several points, its edges, idle time and line format, and
// what the tool's messages say when the driver fails; the tool as a process
// on the simulated device, the DIs driven through the testkit.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dio.h"
#include "lcm.h"
#include "testkit.h"
#include "toggler.h"
#include "tool_process.h"

namespace {

using namespace dio_tool_test;
using devsim::testkit::Lcm;
using devsim::testkit::SimDevice;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t clock_us(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Which DIs (1-8) changed how, as the watch names them.
struct Edge {
  int point;
  const char* edge;
};

std::string describe(const std::vector<WatchLine>& lines) {
  std::string s;
  for (const WatchLine& l : lines) s += "DI" + std::to_string(l.point) + " " + l.edge + "; ";
  return s;
}

TEST(dio_watch, every_edge_of_8_points_at_20_edges_per_second) {
  SimDevice dev;
  Lcm lcm(dev);
  constexpr auto kPeriod = 50ms;
  constexpr int kEdges = 20;
  const std::vector<int> points = {0, 1, 2, 3, 4, 5, 6, 7};
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "the watch was held up in every run";
    for (int p : points) lcm.set_di(p, 0);
    DioTool tool("watch 1 2 3 4 5 6 7 8");
    wait_commands(lcm, 40);
    const toggler::Run run = toggler::toggle(lcm, points, kPeriod, kEdges);
    const std::vector<WatchLine> lines = watch_lines(tool, points.size() * kEdges, 2s);
    printf("%d edges on each of 8 points in %.2f s; %.0f passes/s; longest quiet %.1f ms; %zu lines\n", kEdges,
           run.seconds, static_cast<double>(run.commands) / 8 / run.seconds,
           std::chrono::duration<double, std::milli>(run.longest_quiet).count(), lines.size());
    if (!toggler::undisturbed(run, kPeriod)) continue;

    EXPECT_EQ(lines.size(), points.size() * kEdges) << "edges made and seen differ";
    int seen[9] = {};
    int64_t last_us = 0;
    for (const WatchLine& l : lines) {
      ASSERT_GE(l.point, 1);
      ASSERT_LE(l.point, 8);
      // Each DI starts at 0, so its edges alternate from a rise.
      EXPECT_EQ(l.edge, seen[l.point] % 2 == 0 ? "rise" : "fall") << "DI" << l.point << ", edge " << seen[l.point];
      ++seen[l.point];
      EXPECT_GE(l.us, last_us) << "the lines are out of time order";
      last_us = l.us;
    }
    for (int n = 1; n <= 8; ++n) EXPECT_EQ(seen[n], kEdges) << "DI" << n;
    Result r = tool.finish(100ms);
    EXPECT_EQ(r.out, "") << "more lines than edges";
    EXPECT_EQ(r.err, "");
    break;
  }
}

// A reader that stops reading fills the pipes; the watch then drops edges
// and says how many, but its polling goes on (the driver keeps being read
// all through the stall), so that every edge it saw is either printed or
// counted as lost.
TEST(dio_watch, a_stalled_reader_costs_edges_in_a_warning_never_the_polling) {
  SimDevice dev;
  Lcm lcm(dev);
  constexpr auto kPeriod = 8ms;
  constexpr int kEdges = 450;
  const std::vector<int> points = {0, 1, 2, 3, 4, 5, 6, 7};
  // Long lines fill the output pipe within a few dozen; the events behind
  // them fill the tool's own pipe, about 2700 of them, before any is lost.
  const std::string format = "%t|DI%p|%e|" + std::string(1000, 'x');  // no blank: one word
  for (int p : points) lcm.set_di(p, 0);
  DioTool tool("watch 1 2 3 4 5 6 7 8 --idle-timeout 1 --format " + format);
  wait_commands(lcm, 40);
  const toggler::Run run = toggler::toggle(lcm, points, kPeriod, kEdges);
  Result r = tool.finish();
  EXPECT_LT(run.longest_quiet, 1s) << "the polling waited for the reader";
  EXPECT_EQ(r.status, 1) << "not ended by the idle time";
  size_t lines = 0;
  for (size_t at = r.out.find('\n'); at != std::string::npos; at = r.out.find('\n', at + 1)) ++lines;
  size_t lost = 0;
  for (size_t at = r.err.find("dio: warning: "); at != std::string::npos; at = r.err.find("dio: warning: ", at + 1))
    lost += strtoul(r.err.c_str() + at + strlen("dio: warning: "), nullptr, 10);
  printf("%d edges on each of 8 points in %.2f s, unread: %zu printed, %zu lost; longest quiet %.1f ms\n", kEdges,
         run.seconds, lines, lost, std::chrono::duration<double, std::milli>(run.longest_quiet).count());
  EXPECT_GT(lost, 0u) << "the pipes held every edge: the test proves nothing";
  EXPECT_NE(r.err.find("events lost: the output was not read in time"), std::string::npos) << r.err;
  // Edges so close together are all seen only while the machine leaves the
  // polling thread alone; none is ever counted twice.
  if (toggler::undisturbed(run, kPeriod))
    EXPECT_EQ(lines + lost, points.size() * kEdges);
  else
    EXPECT_LE(lines + lost, points.size() * kEdges);
}

// The edges asked for, in every form the command line takes, on DI3 and DI6
// driven through: DI3 rises, DI6 rises, DI3 falls, DI6 falls.
TEST(dio_watch, the_edges_asked_for_and_no_others) {
  SimDevice dev;
  Lcm lcm(dev);
  struct Case {
    const char* args;
    std::vector<Edge> expected;
  };
  const std::vector<Edge> both = {{3, "rise"}, {6, "rise"}, {3, "fall"}, {6, "fall"}};
  const Case cases[] = {
      {"watch 3 6", both},
      {"watch 6 3 both", both},
      {"watch --edge both 3 6", both},
      {"watch 3 6 --edge=rise", {{3, "rise"}, {6, "rise"}}},
      {"watch 3 6 rise", {{3, "rise"}, {6, "rise"}}},
      {"watch --edge fall 3 6", {{3, "fall"}, {6, "fall"}}},
      {"watch 3 fall 6", {{3, "fall"}, {6, "fall"}}},
      {"watch 6", {{6, "rise"}, {6, "fall"}}},
      {"watch 3 --hold 40", {{3, "rise"}, {3, "fall"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    lcm.set_di(2, 0);
    lcm.set_di(5, 0);
    DioTool tool(c.args);
    wait_commands(lcm, 10);
    for (auto [point, level] : {std::pair{2, 1}, {5, 1}, {2, 0}, {5, 0}}) {
      lcm.set_di(point, level);
      // Each change stands long enough for the shortest hold.
      std::this_thread::sleep_for(80ms);
      wait_commands(lcm, 10);
    }
    const std::vector<Edge>& expected = c.expected;
    const std::vector<WatchLine> lines = watch_lines(tool, expected.size());
    ASSERT_EQ(lines.size(), expected.size()) << describe(lines);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(lines[i].point, expected[i].point) << describe(lines);
      EXPECT_EQ(lines[i].edge, expected[i].edge) << describe(lines);
    }
    tool.signal(SIGTERM);
    Result r = tool.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "an edge not asked for";
  }
}

// Inputs already changing while the watch starts: whatever a DI did just
// before its registration, the lines name the way the DI went, so that the
// last line of each DI, after a slow final edge, names that edge. (A DI read
// by the watch a few microseconds after the library saw it change may have
// changed back: one line may then be wrong, but not the lines after it.)
TEST(dio_watch, edges_under_way_as_the_watch_starts_are_named_the_way_they_went) {
  SimDevice dev;
  Lcm lcm(dev);
  constexpr int kRuns = 10;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    for (int p = 0; p < 8; ++p) lcm.set_di(p, 0);
    std::atomic<bool> stop{false};
    // Every DI toggles every 2 ms, the points a quarter of a millisecond
    // apart, through the watch's start.
    std::thread toggling([&] {
      for (int step = 0; !stop.load(); ++step) {
        const int p = step % 8;
        lcm.set_di(p, lcm.di(p) ? 0 : 1);
        std::this_thread::sleep_for(250us);
      }
    });
    DioTool tool("watch 1 2 3 4 5 6 7 8");
    wait_commands(lcm, 1000);  // the watch is well under way
    stop = true;
    toggling.join();
    std::this_thread::sleep_for(50ms);
    // One slow edge on each DI, whose line must come last for that DI.
    int final_level[8];
    for (int p = 0; p < 8; ++p) {
      final_level[p] = lcm.di(p) ? 0 : 1;
      lcm.set_di(p, final_level[p]);
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    tool.signal(SIGTERM);
    Result r = tool.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    std::string last[8];
    for (size_t at = 0; at < r.out.size();) {
      const size_t nl = r.out.find('\n', at);
      auto l = parse_watch_line(r.out.substr(at, nl - at));
      ASSERT_TRUE(l) << r.out.substr(at, nl - at);
      ASSERT_GE(l->point, 1);
      ASSERT_LE(l->point, 8);
      last[l->point - 1] = l->edge;
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    for (int p = 0; p < 8; ++p)
      EXPECT_EQ(last[p], final_level[p] ? "rise" : "fall") << "DI" << p + 1 << "'s last edge";
  }
}

TEST(dio_watch, count_ends_after_that_many_lines_of_any_point) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(0, 0);
  lcm.set_di(7, 1);
  DioTool tool("watch 1 8 --count 3");
  wait_commands(lcm, 10);
  for (auto [point, level] : {std::pair{7, 0}, {0, 1}}) {
    lcm.set_di(point, level);
    wait_commands(lcm, 10);
  }
  // The third edge ends the watch; a fourth soon after gives no line.
  lcm.set_di(7, 1);
  std::this_thread::sleep_for(20ms);
  lcm.set_di(0, 0);
  Result r = tool.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<WatchLine> lines;
  for (size_t at = 0; at < r.out.size();) {
    const size_t nl = r.out.find('\n', at);
    if (auto l = parse_watch_line(r.out.substr(at, nl - at))) lines.push_back(*l);
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(describe(lines), "DI8 fall; DI1 rise; DI8 rise; ");
}

TEST(dio_watch, idle_timeout_ends_with_status_1_when_no_edge_comes) {
  SimDevice dev;
  Lcm lcm(dev);
  const auto started = Clock::now();
  Result r = run("watch 3 5 --idle-timeout 0.5");
  const auto took = Clock::now() - started;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "dio: no event in 0.5 s\n");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 10s);
}

TEST(dio_watch, idle_timeout_counts_from_the_last_edge) {
  SimDevice dev;
  Lcm lcm(dev);
  constexpr auto kIdle = 1000ms;
  constexpr int kEdges = 6;
  // Edges every 250 ms outlast the idle time together, never apart. A run
  // in which this thread was held up between two edges proves nothing: try
  // again.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "the machine never left this thread 250 ms to itself";
    lcm.set_di(3, 0);
    DioTool tool("watch 4 --idle-timeout 1");
    wait_commands(lcm, 10);
    auto last_edge = Clock::now();
    Clock::duration longest_gap{};
    for (int i = 0; i < kEdges; ++i) {
      std::this_thread::sleep_for(250ms);
      lcm.set_di(3, i % 2 == 0 ? 1 : 0);
      const auto now = Clock::now();
      longest_gap = std::max(longest_gap, now - last_edge);
      last_edge = now;
    }
    if (longest_gap > 700ms) continue;
    const std::vector<WatchLine> lines = watch_lines(tool, kEdges);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kEdges)) << describe(lines);
    Result r = tool.finish();
    const auto ended = Clock::now();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dio: no event in 1 s\n");
    EXPECT_GE(ended - last_edge, kIdle - 50ms) << "the idle time did not start again at the last edge";
    break;
  }
}

TEST(dio_watch, idle_timeout_and_count_whichever_comes_first) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(1, 0);
  DioTool tool("watch 2 --count 1 --idle-timeout 30");
  wait_commands(lcm, 10);
  lcm.set_di(1, 1);
  Result r = tool.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(parse_watch_line(r.out.substr(0, r.out.size() - 1))) << r.out;
}

TEST(dio_watch, format_gives_the_fields_asked_for) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(3, 0);
  DioTool tool("watch 4 --format %r|%t|%p|%e|%%|DI%p=%e");
  wait_commands(lcm, 10);
  const int64_t real_before = clock_us(CLOCK_REALTIME), mono_before = clock_us(CLOCK_MONOTONIC);
  lcm.set_di(3, 1);
  auto line = tool.line();
  const int64_t real_after = clock_us(CLOCK_REALTIME), mono_after = clock_us(CLOCK_MONOTONIC);
  ASSERT_TRUE(line);
  long long rs, ts;
  long rus, tus;
  int point = 0, used = 0;
  char edge[8] = {}, rest[32] = {};
  ASSERT_EQ(sscanf(line->c_str(), "%lld.%6ld|%lld.%6ld|%d|%7[a-z]|%31s%n", &rs, &rus, &ts, &tus, &point, edge, rest,
                   &used),
            7)
      << *line;
  EXPECT_EQ(static_cast<size_t>(used), line->size()) << *line;
  const int64_t real = rs * 1000000 + rus, mono = ts * 1000000 + tus;
  EXPECT_GE(real, real_before - 1000) << *line;  // the real clock may be stepped back a little
  EXPECT_LE(real, real_after) << *line;
  EXPECT_GE(mono, mono_before) << *line;
  EXPECT_LE(mono, mono_after) << *line;
  EXPECT_EQ(point, 4);
  EXPECT_STREQ(edge, "rise");
  EXPECT_STREQ(rest, "%|DI4=rise");
  // Six decimals, always.
  EXPECT_EQ(line->find('|') - line->find('.'), 7u) << *line;
}

// Each failure names the point and what failed: the node, the access to
// it, or the driver's command with its error.
TEST(dio_watch, device_errors_say_what_failed) {
  SimDevice dev;
  Lcm lcm(dev);
  struct Case {
    const char* args;
    std::function<void()> fault;
    const char* message;
  };
  const Case cases[] = {
      {"get", [&] { devsim::testkit::set_fault(dev, "lcm", "missing"); },
       "dio: DI1: /dev/lcm is missing (No such file or directory)\n"},
      {"watch 2 7", [&] { devsim::testkit::set_fault(dev, "lcm", "missing"); },
       "dio: DI2: /dev/lcm is missing (No such file or directory)\n"},
      {"set 2 on", [&] { devsim::testkit::set_fault(dev, "lcm", "readonly"); },
       "dio: DO2: access to /dev/lcm is refused (Permission denied)\n"},
      {"get do 8", [&] { devsim::testkit::set_fault(dev, "lcm", "readonly"); },
       "dio: DO8: access to /dev/lcm is refused (Permission denied)\n"},
      {"get di 5", [&] { lcm.fail_command(LCM_GET_DIN, 4); },
       "dio: DI5: the driver refused command 17 (get-di): Input/output error\n"},
      {"watch 1 5 rise", [&] { lcm.fail_command(LCM_GET_DIN, 4, EBUSY); },
       "dio: DI5: the driver refused command 17 (get-di): Device or resource busy\n"},
      {"get", [&] { lcm.fail_command(LCM_GET_DOUT, 6, ENODEV); },
       "dio: DO7: the driver refused command 16 (get-do): No such device\n"},
      {"set 1=on 2=on", [&] { lcm.fail_command(LCM_SET_DOUT, 1, EINVAL); },
       "dio: DO2: the driver refused command 15 (set-do): Invalid argument\n"},
      {"get di 3", [&] { lcm.return_from_command(LCM_GET_DIN, 2, 5); },
       "dio: DI3: the driver refused command 17 (get-di): it returned a positive number\n"},
      {"set 4 off", [&] { lcm.return_from_command(LCM_SET_DOUT, 3, 1); },
       "dio: DO4: the driver refused command 15 (set-do): it returned a positive number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    c.fault();
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    devsim::testkit::clear_faults(dev, "lcm");
    for (unsigned long command : {15ul, 16ul, 17ul})  // LCM_SET_DOUT, LCM_GET_DOUT, LCM_GET_DIN
      for (int p = 0; p < 8; ++p) lcm.clear_fault(command, p);
  }
}

TEST(dio_watch, get_shows_a_value_outside_0_and_1_with_a_warning) {
  SimDevice dev;
  Lcm lcm(dev);
  lcm.set_di(2, 7);
  lcm.set_dout(5, -1);
  Result r = run("get");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "DI1=0 DI2=0 DI3=7 DI4=0 DI5=0 DI6=0 DI7=0 DI8=0 "
            "DO1=0 DO2=0 DO3=0 DO4=0 DO5=0 DO6=-1 DO7=0 DO8=0\n");
  EXPECT_EQ(r.err, "dio: warning: DI3 reads 7, neither 0 nor 1\ndio: warning: DO6 reads -1, neither 0 nor 1\n");
  r = run("get di 3");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "7\n");
  EXPECT_EQ(r.err, "dio: warning: DI3 reads 7, neither 0 nor 1\n");
  r = run("get di 4");
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(r.err, "") << "a warning for a good value";
}

TEST(dio_watch, version_is_one_line) {
  SimDevice dev;
  Lcm lcm(dev);
  const char* version = getenv("DIO_VERSION");
  ASSERT_TRUE(version) << "DIO_VERSION is not set; run through ctest";
  Result r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("dio ") + version + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lcm.opens(), 0u);
}

}  // namespace
