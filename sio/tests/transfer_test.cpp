// Data transfer and queues over a port of the simulated driver: the far end
// of the line is the pty master the test holds.
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <ostream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sio_fixture.h"

using namespace devsim::testkit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The tests drive the sio calls on a port while playing the other side of the line through far[],
// so input enters with write_far or send_pieces and output is collected with read_far. Where input
// has to be queued before a call is checked, wait_iqueue holds the test until it is there. Where a
// call has to block, a sender or reader thread runs beside it and is joined before the test ends.
// set_output_drain and set_serial_fault change how the simulated device answers, which makes a
// full output queue or a failing request repeatable.
long ms_since(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
}

// Waits until the port reports n bytes received (a pty can briefly count
// fewer than have been written).
bool wait_iqueue(int port, int n) {
  // Gives up after 1000 polls of 5 ms, about 5 s. The match is exact, so a queue that already
  // holds more than n bytes, or an error code from sio_iqueue, also ends in false.
  for (int i = 0; i < 1000; ++i) {
    if (sio_iqueue(port) == n) return true;
    usleep(5000);
  }
  return false;
}

// Sends pieces to the far end one after the other with a pause between.
std::thread send_pieces(int fd, std::vector<std::string> pieces, int pause_ms) {
  // The thread owns the pieces, so the caller's list may go away, but fd has to stay open until
  // the caller joins. The pause comes before each piece, the first included: three pieces with 60
  // ms go out at about 60, 120 and 180 ms.
  return std::thread([fd, pieces = std::move(pieces), pause_ms] {
    for (const auto& p : pieces) {
      std::this_thread::sleep_for(milliseconds(pause_ms));
      write_far(fd, p);
    }
  });
}

using sio_transfer = SioOpenPortTest<0>;

}  // namespace

TEST_F(sio_transfer, buffer_calls_refuse_a_null_buffer_or_negative_length_and_do_nothing_for_zero) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  // The length here is 0 as well, so these calls show that a null buffer is refused before the
  // shortcut for an empty transfer is taken.
  EXPECT_EQ(sio_read(0, nullptr, 0), SIO_ERR_PARAM);
  EXPECT_EQ(sio_write(0, nullptr, 0), SIO_ERR_PARAM);
  EXPECT_EQ(sio_block_read(0, nullptr, 0), SIO_ERR_PARAM);
  EXPECT_EQ(sio_block_write(0, nullptr, 0), SIO_ERR_PARAM);
  EXPECT_EQ(sio_linput(0, nullptr, 0, '\n'), SIO_ERR_PARAM);
  EXPECT_EQ(sio_read(0, buf, -1), SIO_ERR_PARAM);
  EXPECT_EQ(sio_write(0, buf, -1), SIO_ERR_PARAM);
  EXPECT_EQ(sio_block_read(0, buf, INT32_MIN), SIO_ERR_PARAM);
  EXPECT_EQ(sio_block_write(0, buf, -1), SIO_ERR_PARAM);
  EXPECT_EQ(sio_linput(0, buf, -1, '\n'), SIO_ERR_PARAM);

  // A length of 0 makes no system call: the block calls do not wait even
  // with nothing to read and an output queue that will take 100 s to drain.
  set_output_drain(dev, 0, 1);
  ASSERT_EQ(sio_write(0, buf, 4), 4);
  // Something must still be queued here; with an empty output queue a zero-length block write
  // would return quickly even if it did wait for the drain.
  ASSERT_GT(sio_oqueue(0), 0);
  EXPECT_EQ(sio_block_read(0, buf, 0), 0);
  EXPECT_EQ(sio_block_write(0, buf, 0), 0);
  EXPECT_EQ(sio_linput(0, buf, 0, '\n'), 0);
  EXPECT_EQ(sio_read(0, buf, 0), 0);
  EXPECT_EQ(sio_write(0, buf, 0), 0);
  // Asking for 8 bytes leaves room for stray ones, so an exact "abcd" shows that the zero-length
  // writes sent nothing.
  EXPECT_EQ(read_far(far[0], 8, 100), "abcd");
}

TEST_F(sio_transfer, read_returns_at_once_with_what_has_arrived) {
  char buf[16];
  auto t0 = Clock::now();
  EXPECT_EQ(sio_read(0, buf, sizeof buf), 0);
  // The bound is loose on purpose of telling an immediate return from a wait, not of measuring
  // speed.
  EXPECT_LT(ms_since(t0), 1000);

  write_far(far[0], "hello");
  ASSERT_TRUE(wait_iqueue(0, 5));
  // Three of the five bytes are taken; the next call offers 16 bytes of room and still returns
  // with just the two that are left.
  EXPECT_EQ(sio_read(0, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(sio_read(0, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
}

TEST_F(sio_transfer, write_takes_what_the_driver_has_room_for) {
  char hi[] = "hi";
  EXPECT_EQ(sio_write(0, hi, 2), 2);
  EXPECT_EQ(read_far(far[0], 2), "hi");

  // More than a pty buffers: the driver takes part, the call does not wait.
  std::vector<char> big(256 * 1024, 'z');
  const int n = sio_write(0, big.data(), static_cast<int>(big.size()));
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(big.size()));
  // Reading back exactly n bytes checks that the count returned for a partial write is what really
  // went out, since a caller resumes from that offset.
  EXPECT_EQ(read_far(far[0], static_cast<size_t>(n)).size(), static_cast<size_t>(n));
}

TEST_F(sio_transfer, write_on_a_hung_up_line_fails) {
  close_far(0);
  char x = 'x';
  // sio_write hands back the raw -1 of write(), while sio_putch turns the same failure into
  // SIO_ERR_IO.
  EXPECT_EQ(sio_write(0, &x, 1), -1);
  EXPECT_EQ(sio_putch(0, 'x'), SIO_ERR_IO);
}

TEST_F(sio_transfer, block_read_waits_for_every_piece_and_stays_in_its_buffer) {
  char buf[12];
  // The filler makes a write past the requested ten bytes visible: the last two must still be '#'
  // afterwards.
  memset(buf, '#', sizeof buf);
  // The clock starts before the sender does, so a slow thread start can lengthen the measured time
  // but not shorten it.
  auto t0 = Clock::now();
  std::thread sender = send_pieces(far[0], {"abc", "defg", "hij"}, 60);
  EXPECT_EQ(sio_block_read(0, buf, 10), 10);
  const long elapsed = ms_since(t0);
  sender.join();
  EXPECT_EQ(std::string(buf, sizeof buf), "abcdefghij##");
  EXPECT_GE(elapsed, 150);  // three pauses of 60 ms before the last piece
}

TEST_F(sio_transfer, block_write_sends_everything_as_the_far_end_takes_it) {
  std::string data(200 * 1024, '\0');
  // Since 7 is odd, i * 7 modulo 256 runs through all 256 byte values before it repeats (i = 37
  // gives 259, stored as 3). Control bytes, NUL and newline are therefore among the data and must
  // pass unchanged, and a lost or swapped byte breaks the pattern.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  // The far end has to be read while the block write runs, or the write could be left waiting for
  // room. got belongs to the reader thread until the join, which is why it needs no lock.
  std::thread reader([&] { got = read_far(far[0], data.size(), 5000); });
  EXPECT_EQ(sio_block_write(0, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  reader.join();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

TEST_F(sio_transfer, block_write_waits_for_the_output_queue_to_drain) {
  // 400 bytes at 4000 bytes/s: about 100 ms in the queue.
  set_output_drain(dev, 0, 4000);
  std::string data(400, 'q');
  auto t0 = Clock::now();
  EXPECT_EQ(sio_block_write(0, data.data(), 400), 400);
  // The limit sits a little under the computed 100 ms to allow for rounding in the timing.
  EXPECT_GE(ms_since(t0), 90);
  EXPECT_EQ(sio_oqueue(0), 0);
  EXPECT_EQ(read_far(far[0], 400), data);
}

TEST_F(sio_transfer, block_write_waits_at_least_one_period_after_its_last_write) {
  char c = 'c';
  auto t0 = Clock::now();
  EXPECT_EQ(sio_block_write(0, &c, 1), 1);
  // No drain rate is set, so the output queue reads as empty from the start; the 10 ms must come
  // from the call's own wait and not from queued bytes.
  EXPECT_GE(ms_since(t0), 10);
}

TEST_F(sio_transfer, block_write_ends_its_drain_wait_when_the_queue_cannot_be_read) {
  set_output_drain(dev, 0, 1);  // would take minutes to drain
  // With this fault the queue length cannot be asked for, so the call has no way to see the drain
  // finish. It still returns 5, because the bytes were already written when the request failed.
  set_serial_fault(dev, 0, devsim::SerialFault::tiocoutq, true);
  char data[] = "drain";
  EXPECT_EQ(sio_block_write(0, data, 5), 5);
  EXPECT_EQ(read_far(far[0], 5), "drain");
}

TEST_F(sio_transfer, getch_delivers_bytes_as_unsigned_values) {
  EXPECT_EQ(sio_getch(0), SIO_ERR_IO);
  // The explicit length is needed because a string built from the bare literal would end at the
  // NUL in the middle.
  write_far(far[0], std::string("\xff\x00\x7f", 3));
  ASSERT_TRUE(wait_iqueue(0, 3));
  // Through a signed char, 0xFF would come back as -1 instead of 255.
  EXPECT_EQ(sio_getch(0), 255);
  EXPECT_EQ(sio_getch(0), 0);
  EXPECT_EQ(sio_getch(0), 127);
  EXPECT_EQ(sio_getch(0), SIO_ERR_IO);
}

TEST_F(sio_transfer, putch_sends_the_low_eight_bits) {
  // 0x141 & 0xFF is 0x41, the letter A, and -1 & 0xFF is 0xFF.
  EXPECT_EQ(sio_putch(0, 0x141), SIO_OK);
  EXPECT_EQ(sio_putch(0, -1), SIO_OK);
  EXPECT_EQ(read_far(far[0], 2), "A\xff");
}

// One sio_linput call: want is both the expected return value, terminator included, and the point
// where input splits into what is delivered and what stays queued. It must stay below the test's
// 32-byte buffer, since the byte at that index is inspected. The name becomes part of the test's
// name, so it has to be unique and made of letters, digits and underscores.
struct LineCase {
  const char* name;
  std::string input;
  int len;
  int term;
  int want;
};

// GoogleTest finds this overload when it prints a parameter; without it a failure would show the
// struct's raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class linput : public sio_transfer, public ::testing::WithParamInterface<LineCase> {};

TEST_P(linput, stops_after_the_terminator_or_at_len) {
  const LineCase& c = GetParam();
  write_far(far[0], c.input);
  char buf[32];
  memset(buf, '#', sizeof buf);
  // For "abc\ndef" the call returns 4 with "abc\n" in buf, buf[4] is still '#', and "def" can
  // still be read from the port. An implementation that read ahead would lose those three bytes.
  ASSERT_EQ(sio_linput(0, buf, c.len, c.term), c.want);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(c.want)), c.input.substr(0, static_cast<size_t>(c.want)));
  EXPECT_EQ(buf[c.want], '#');  // nothing appended
  // The rest stays waiting.
  EXPECT_EQ(read_far(sio_port_to_fd(0), 32, 100), c.input.substr(static_cast<size_t>(c.want)));
}

// Only the low byte of the terminator counts: 0x10A matches '\n' and 0x1FF matches 0xFF. The last
// two cases both return 5, once because len runs out and once because the terminator is the fifth
// byte. The literal "a\xff" "b" is split because the hex escape would otherwise take in the b.
INSTANTIATE_TEST_SUITE_P(
    sio_transfer, linput,
    ::testing::Values(LineCase{"terminator_kth", "abc\ndef", 10, '\n', 4},
                      LineCase{"terminator_given_as_0x10A", "ab\ncd", 10, 0x10A, 3},
                      LineCase{"terminator_first", "\nxyz", 10, '\n', 1},
                      LineCase{"terminator_0xFF", "a\xff" "b", 10, 0x1FF, 2},
                      LineCase{"no_terminator_within_len", "abcdefgh\n", 5, '\n', 5},
                      LineCase{"terminator_at_len", "abcd\n", 5, '\n', 5}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(sio_transfer, linput_waits_for_the_rest_of_the_line) {
  char buf[16];
  std::thread sender = send_pieces(far[0], {"ab", "c", "d\nrest"}, 40);
  // The terminator lies inside the third piece: 2 + 1 + 2 bytes make 5, and "rest" is left alone
  // although buf has room for it.
  EXPECT_EQ(sio_linput(0, buf, sizeof buf, '\n'), 5);
  sender.join();
  EXPECT_EQ(std::string(buf, 5), "abcd\n");
}

TEST_F(sio_transfer, flush_checks_its_selector_after_the_guard) {
  for (int func : {3, -1, 100}) EXPECT_EQ(sio_flush(0, func), SIO_ERR_PARAM) << func;
  // Port 2 is not open, and even the bad selectors 3 and -1 report that, which fixes the order of
  // the two checks.
  for (int func : {0, 1, 2, 3, -1}) EXPECT_EQ(sio_flush(2, func), SIO_ERR_NOPORT) << func;
}

TEST_F(sio_transfer, flush_discards_the_queues_it_names) {
  struct Case {
    int func;
    bool input_gone;
    bool output_gone;
  };
  // The slow drain keeps the three output bytes queued long enough to be counted before and after
  // the flush.
  set_output_drain(dev, 0, 1);
  for (Case c : {Case{0, true, false}, Case{1, false, true}, Case{2, true, true}}) {
    write_far(far[0], "12345");
    ASSERT_TRUE(wait_iqueue(0, 5)) << c.func;
    char out[3] = {'o', 'u', 't'};
    ASSERT_EQ(sio_write(0, out, 3), 3);
    ASSERT_EQ(sio_oqueue(0), 3);

    EXPECT_EQ(sio_flush(0, c.func), SIO_OK) << c.func;
    EXPECT_EQ(sio_iqueue(0), c.input_gone ? 0 : 5) << c.func;
    EXPECT_EQ(sio_oqueue(0), c.output_gone ? 0 : 3) << c.func;
    // Clears whatever this case left in either queue, and the read below takes what reached the
    // far end, so the next case starts from exact counts again.
    ASSERT_EQ(sio_flush(0, 2), SIO_OK);
    read_far(far[0], 64, 50);
  }
}

TEST_F(sio_transfer, queue_calls_report_what_is_waiting) {
  EXPECT_EQ(sio_iqueue(0), 0);
  EXPECT_EQ(sio_oqueue(0), 0);  // the pty's own: always empty
  write_far(far[0], "queued");
  EXPECT_TRUE(wait_iqueue(0, 6));
  char buf[2];
  ASSERT_EQ(sio_read(0, buf, 2), 2);
  EXPECT_EQ(sio_iqueue(0), 4);

  set_output_drain(dev, 0, 10);
  char out[50] = {};
  ASSERT_EQ(sio_write(0, out, 50), 50);
  const int q = sio_oqueue(0);
  // The queue may already have begun to drain between the write and the query, so a range is
  // checked instead of 50.
  EXPECT_GT(q, 0);
  EXPECT_LE(q, 50);
}

TEST_F(sio_transfer, failed_driver_requests_give_system_error) {
  // The faults add up as the test goes on, but each call is checked against the fault of its own
  // request.
  set_serial_fault(dev, 0, devsim::SerialFault::fionread, true);
  EXPECT_EQ(sio_iqueue(0), SIO_ERR_SYSTEM);
  set_serial_fault(dev, 0, devsim::SerialFault::tiocoutq, true);
  EXPECT_EQ(sio_oqueue(0), SIO_ERR_SYSTEM);
  set_serial_fault(dev, 0, devsim::SerialFault::tcflush, true);
  for (int func : {0, 1, 2}) EXPECT_EQ(sio_flush(0, func), SIO_ERR_SYSTEM) << func;
}

// The waits must work for any descriptor number, also past select's 1024.
TEST_F(sio_transfer, calls_work_on_a_port_above_descriptor_1024) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1200) {
    // An unprivileged process can raise its soft limit only as far as the hard one. If that is
    // below 1200, the test is skipped further down.
    lim.rlim_cur = lim.rlim_max < 1200 ? lim.rlim_max : 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  if (lim.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit too low";
  std::vector<int> filler;
  int fd;
  // open() returns the lowest free number, so the fillers occupy everything up to 1100 and the
  // port opened next has to land above that.
  do {
    fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
  } while (fd < 1100);
  ASSERT_EQ(sio_open(1), SIO_OK);
  // The fillers may go only after sio_open, or the port would get a low number and the test would
  // prove nothing.
  for (int f : filler) close(f);
  ASSERT_GT(sio_port_to_fd(1), 1100);

  char buf[8];
  std::thread sender = send_pieces(far[1], {"12", "34", "line\n"}, 30);
  // "12" and "34" fill the four bytes exactly, so the sio_linput that follows starts at the "l" of
  // the next piece.
  EXPECT_EQ(sio_block_read(1, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "1234");
  EXPECT_EQ(sio_linput(1, buf, sizeof buf, '\n'), 5);
  sender.join();
  EXPECT_EQ(std::string(buf, 5), "line\n");
  char out[] = "out";
  EXPECT_EQ(sio_block_write(1, out, 3), 3);
  EXPECT_EQ(read_far(far[1], 3), "out");
}
