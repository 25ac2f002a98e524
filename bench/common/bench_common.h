// Shared pieces of the benchmark programs: a clock, order statistics, the
// rows file the report is built from, and simulated serial ports on real
// ptys whose master side the benchmark itself holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testkit.h"

namespace bench {

uint64_t now_ns();  // CLOCK_MONOTONIC

// q in [0, 1]; nearest-rank on a sorted copy. 0 for an empty sample.
double quantile(std::vector<double> v, double q);
inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// How the two numbers of a figure compare with its target.
enum class Goal {
  ratio_at_most,   // fieldkit / baseline <= target
  ratio_at_least,  // fieldkit / baseline >= target
  diff_at_most,    // fieldkit - baseline <= target (same unit as the values)
  info,            // no target; shown for reference
};

// One line of the report: a figure measured against its baseline in the same
// run. Appended as a tab-separated line to the file named by $BENCH_ROWS (or
// stdout), which scripts/bench.sh collects into the table.
struct Row {
  std::string group;     // table section, e.g. "sio"
  std::string figure;    // what is measured
  double fieldkit;       // the piece
  double baseline;       // the bare system call or program doing the same work
  std::string unit;      // of the two values
  std::string baseline_name;
  Goal goal;
  double target;
  // Set when the ratio is not simply fieldkit / baseline, e.g. the median of
  // paired ratios of interleaved batches; NaN otherwise.
  double ratio = __builtin_nan("");
};
void emit(const Row& row);

// A line for the report's diagnostics (a figure that explains others),
// appended to $BENCH_NOTES (or stderr).
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Simulated serial ports: a fresh simulated device (named in DEVSIM_DIR for
// the preload) whose ports 0..n-1 exist, each on a real pty. The slave stands
// in for /dev/ttyM<N>; the master is the far end of the line, kept by this
// process so a benchmark can feed and drain the line itself.
class SimPorts {
 public:
  explicit SimPorts(int n);
  ~SimPorts();
  SimPorts(const SimPorts&) = delete;
  SimPorts& operator=(const SimPorts&) = delete;

  int master(int port) const { return masters_[static_cast<size_t>(port)]; }
  const std::string& slave_path(int port) const { return slaves_[static_cast<size_t>(port)]; }
  devsim::testkit::SimDevice& device() { return *dev_; }

  // Reads exactly n bytes from the master (waiting as needed); aborts when
  // they do not come within a few seconds, which means the port is stuck.
  void drain(int port, size_t n) const;
  // Writes n bytes to the master and waits until the slave side holds at
  // least that many bytes ready to read.
  void feed(int port, size_t n) const;

 private:
  std::unique_ptr<devsim::testkit::SimDevice> dev_;
  std::vector<int> masters_;
  std::vector<int> holders_;  // a slave descriptor each, to see the input queue
  std::vector<std::string> slaves_;
};

// Aborts with a message when the devsim preload library is not loaded.
void require_preload();

[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace bench
