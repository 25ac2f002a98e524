// The tool and its serial daemon: links, plugs, peers and their programs,
// hang-ups, breaks and settings, and what the tool shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "serial.h"
#include "testkit.h"
#include "tool_device.h"

using namespace devsim::testkit;

namespace {

constexpr unsigned long kSetInterface = 0x442;  // the driver's interface request

}  // namespace

TEST(devsim_serial_tool, link_and_loopback_connect_the_ports) {
  ToolDevice t;
  ToolRun up = t.run("up --ports 3 --link 0:1 --loopback 2");
  ASSERT_EQ(up.status, 0) << up.output;
  int a = open_port(0), b = open_port(1), c = open_port(2);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  ASSERT_EQ(write(a, "ping", 4), 4);
  EXPECT_EQ(read_far(b, 4), "ping");
  ASSERT_EQ(write(b, "pong", 4), 4);
  EXPECT_EQ(read_far(a, 4), "pong");
  ASSERT_EQ(write(c, "echo", 4), 4);
  EXPECT_EQ(read_far(c, 4), "echo");

  // Null modem: RTS shows as CTS, DTR as DSR and DCD on the other side.
  ASSERT_EQ(tiocm(a, TIOCMSET, TIOCM_RTS), 0);
  int word = 0;
  ASSERT_EQ(ioctl(b, TIOCMGET, &word), 0);
  EXPECT_EQ(word & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), TIOCM_CTS);
  ASSERT_EQ(tiocm(a, TIOCMSET, TIOCM_DTR), 0);
  ASSERT_EQ(ioctl(b, TIOCMGET, &word), 0);
  EXPECT_EQ(word & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), TIOCM_DSR | TIOCM_CAR);
  close(a);
  close(b);
  close(c);
}

TEST(devsim_serial_tool, peer_pty_carries_data_and_down_removes_it) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  const std::string peer_path = t.dir() + "/ttyM0.peer";
  int peer = open(peer_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "to peer", 7), 7);
  EXPECT_EQ(read_far(peer, 7), "to peer");
  write_far(peer, "back");
  EXPECT_EQ(read_far(fd, 4), "back");
  close(fd);
  close(peer);

  int daemon = 0;
  if (FILE* f = fopen((t.dir() + "/serial.pid").c_str(), "r")) {
    EXPECT_EQ(fscanf(f, "%d", &daemon), 1);
    fclose(f);
  }
  ASSERT_GT(daemon, 1);

  ASSERT_EQ(t.run("down").status, 0);
  EXPECT_NE(access(peer_path.c_str(), F_OK), 0);
  EXPECT_NE(access((t.dir() + "/serial.pid").c_str(), F_OK), 0);
  // The daemon itself has ended, also under an emulator (cross builds).
  EXPECT_TRUE(process_ended(daemon, 5000)) << "daemon " << daemon;
}

TEST(devsim_serial_tool, daemon_ends_when_its_device_is_taken_down_behind_its_back) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int daemon = 0;
  if (FILE* f = fopen((t.dir() + "/serial.pid").c_str(), "r")) {
    EXPECT_EQ(fscanf(f, "%d", &daemon), 1);
    fclose(f);
  }
  ASSERT_GT(daemon, 1);
  // What a test's device does when it ends without "devsim down".
  devsim::remove_state(t.dir().c_str());
  EXPECT_TRUE(process_ended(daemon, 5000)) << "daemon " << daemon;
}

TEST(devsim_serial_tool, commands_set_lines_faults_and_show_the_port) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2").status, 0);
  int fd = open_port(1);
  ASSERT_GE(fd, 0);
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  tio.c_cflag = B115200 | CS7 | PARENB | CREAD | CLOCAL | CRTSCTS;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);

  ASSERT_EQ(t.run("line ttyM1 cts on ri on").status, 0);
  int word = 0;
  ASSERT_EQ(ioctl(fd, TIOCMGET, &word), 0);
  EXPECT_EQ(word & (TIOCM_CTS | TIOCM_RNG | TIOCM_DSR), TIOCM_CTS | TIOCM_RNG);

  ToolRun show = t.run("port 1");
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.output.find("115200 7E1, flow rts/cts"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("CTS on"), std::string::npos) << show.output;

  ASSERT_EQ(t.run("fault ttyM1 tcsetattr on").status, 0);
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), -1);
  ASSERT_EQ(t.run("fault ttyM1 clear").status, 0);
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);

  ASSERT_EQ(t.run("outq 1 10").status, 0);
  ASSERT_EQ(write(fd, "queued", 6), 6);
  int q = 0;
  ASSERT_EQ(ioctl(fd, TIOCOUTQ, &q), 0);
  EXPECT_GT(q, 0);
  close(fd);
}

TEST(devsim_serial_tool, bad_arguments_change_nothing) {
  ToolDevice t;
  // Refused before anything is made: no device, no daemon.
  EXPECT_NE(t.run("up --ports 2 --link 0:1 --loopback 1").status, 0);
  EXPECT_NE(access((t.dir() + "/serial.pid").c_str(), F_OK), 0);
  EXPECT_NE(access((t.dir() + "/state").c_str(), F_OK), 0);

  ASSERT_EQ(t.run("up --ports 1").status, 0);
  for (const char* bad : {"line 0 cts maybe", "line 0 rts on", "line 0 cts on dsr", "line 5 cts on",
                          "port 64", "outq 0 fast", "fault ttyM0 tcsetattr", "fault ttyM0 nonsense on"})
    EXPECT_NE(t.run(bad).status, 0) << bad;
  ToolRun show = t.run("port 0");
  EXPECT_NE(show.output.find("CTS off, DSR off, RI off, DCD off"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("faults: none"), std::string::npos) << show.output;
  EXPECT_NE(show.output.find("not emulated"), std::string::npos) << show.output;
}

TEST(devsim_serial_tool, hangup_command_and_the_far_end_closing_hang_the_line_up) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ToolRun hup = t.run("port 0 hangup");
  ASSERT_EQ(hup.status, 0) << hup.output;
  EXPECT_EQ(hang_up_missing(fd), "");
  close(fd);

  // A fresh line for the next open; the far end opened under the preload
  // closing its side hangs it up too, with CLOCAL clear.
  const std::string peer_path = t.dir() + "/ttyM0.peer";
  int peer = open(peer_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_clocal(fd, false));
  ASSERT_EQ(write(fd, "alive", 5), 5);
  EXPECT_EQ(read_far(peer, 5), "alive");
  close(peer);
  EXPECT_EQ(hang_up_missing(fd), "");
  close(fd);
  EXPECT_NE(t.run("port 3 hangup").status, 0);
}

// A terminal program on the peer without the preload raises its DTR and RTS
// by opening it, as a tty driver does; its going away drops them. With
// CLOCAL set the line carries on, holding its output for the next far end
// (CTS is low); with CLOCAL clear it hangs up.
TEST(devsim_serial_tool, a_plain_reader_on_the_peer_raises_cts_and_its_close_drops_it) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  constexpr int kStatus = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, B115200 | CS8 | CRTSCTS));
  EXPECT_EQ(modem_word_of(fd) & kStatus, 0);
  ASSERT_EQ(write(fd, "held", 4), 4);
  EXPECT_EQ(output_queue(fd), 4);  // CTS is low: nothing leaves

  // What the reader wrote to its file so far, once it holds want bytes.
  auto read_back = [](const std::string& path, size_t want) {
    std::string got;
    for (int waited = 0; got.size() < want && waited < 2000; waited += 10) {
      usleep(10000);
      if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[64] = {};
        got.assign(buf, fread(buf, 1, sizeof buf - 1, f));
        fclose(f);
      }
    }
    return got;
  };
  const std::string out = t.dir() + "/reader.out";
  auto reader = start_plain_reader(t.dir() + "/ttyM0.peer", out);
  ASSERT_TRUE(reader->started());
  EXPECT_TRUE(modem_word_becomes(fd, kStatus, kStatus)) << modem_word_of(fd);
  ASSERT_EQ(write(fd, " and sent", 9), 9);
  EXPECT_EQ(read_back(out, 13), "held and sent");
  EXPECT_EQ(output_queue(fd), 0);
  ToolRun show = t.run("port 0");
  EXPECT_NE(show.output.find("far end: a program holds the peer (without the preload); its DTR on, RTS on"),
            std::string::npos)
      << show.output;

  reader->stop(SIGTERM);
  EXPECT_TRUE(modem_word_becomes(fd, kStatus, 0)) << modem_word_of(fd);
  EXPECT_EQ(t.run("port 0").output.find("far end:"), std::string::npos);
  ASSERT_EQ(write(fd, "next", 4), 4);  // CLOCAL: alive, and held for the next far end
  EXPECT_EQ(output_queue(fd), 4);

  const std::string out2 = t.dir() + "/reader2.out";
  auto second = start_plain_reader(t.dir() + "/ttyM0.peer", out2);
  ASSERT_TRUE(second->started());
  EXPECT_EQ(read_back(out2, 4), "next");
  ASSERT_TRUE(set_clocal(fd, false));
  second->stop(SIGTERM);
  EXPECT_EQ(hang_up_missing(fd), "");
  close(fd);
  // The next open finds the far end gone: CTS, DSR and DCD low.
  fd = open_port(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(modem_word_of(fd) & kStatus, 0);
  close(fd);
}

// With CLOCAL set, a far end that closes drops CTS, DSR and DCD (which
// TIOCMIWAIT sees) and nothing else: the line stays up, what it had not read
// and what is sent while nobody listens is lost, and the next far end gets
// only what follows its open.
TEST(devsim_serial_tool, with_clocal_the_next_far_end_gets_fresh_data) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  constexpr int kStatus = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
  const std::string peer_path = t.dir() + "/ttyM0.peer";
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, B115200 | CS8));
  int peer = open(peer_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(fd, "one", 3), 3);
  EXPECT_EQ(read_far(peer, 3), "one");
  ASSERT_EQ(write(fd, "unread", 6), 6);
  pollfd in{peer, POLLIN, 0};
  ASSERT_EQ(poll(&in, 1, 2000), 1);  // with the far end, not read

  int woke = -1;
  std::thread waiter([&] { woke = ioctl(fd, TIOCMIWAIT, kStatus); });
  usleep(100000);
  close(peer);
  waiter.join();
  EXPECT_EQ(woke, 0);
  EXPECT_TRUE(modem_word_becomes(fd, kStatus, 0)) << modem_word_of(fd);
  pollfd out{fd, POLLOUT, 0};
  ASSERT_EQ(poll(&out, 1, 500), 1);
  EXPECT_EQ(out.revents & (POLLHUP | POLLERR), 0);
  ASSERT_EQ(write(fd, "void", 4), 4);
  usleep(100000);  // the daemon's next looks

  peer = open(peer_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(modem_word_of(fd) & kStatus, kStatus);
  ASSERT_EQ(write(fd, "fresh", 5), 5);
  EXPECT_EQ(read_far(peer, 64, 500), "fresh");
  close(peer);
  close(fd);
}

// DCD falling for any cause hangs the line up while the program's settings
// have CLOCAL clear, and only then: the tool dropping it, the far end's
// program dropping its DTR, a linked port's program closing with HUPCL.
TEST(devsim_serial_tool, a_carrier_drop_hangs_up_only_with_clocal_clear) {
  struct Case {
    const char* what;
    const char* up;
    // Raises the carrier of port 0; returns what drop() needs (a descriptor).
    std::function<int(ToolDevice&)> raise;
    std::function<void(ToolDevice&, int)> drop;
  };
  const Case cases[] = {
      {"devsim line 0 dcd off", "up --ports 1",
       [](ToolDevice& t) { return t.run("line 0 dcd on").status == 0 ? 0 : -1; },
       [](ToolDevice& t, int) { EXPECT_EQ(t.run("line 0 dcd off").status, 0); }},
      {"the far end's program drops DTR", "up --ports 1",
       [](ToolDevice& t) { return open((t.dir() + "/ttyM0.peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); },
       [](ToolDevice&, int peer) { EXPECT_EQ(tiocm(peer, TIOCMBIC, TIOCM_DTR), 0); }},
      {"the linked port's program closes with HUPCL", "up --ports 2 --link 0:1",
       [](ToolDevice&) {
         const int b = open_port(1);
         return b >= 0 && set_raw_line(b, B9600 | CS8 | HUPCL) ? b : -1;
       },
       [](ToolDevice&, int b) { close(b); }},
  };
  for (const Case& c : cases) {
    for (const bool clocal : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.what << (clocal ? ", CLOCAL set" : ", CLOCAL clear"));
      ToolDevice t;
      ASSERT_EQ(t.run(c.up).status, 0);
      int fd = open_port(0);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(set_raw_line(fd, B9600 | CS8));
      ASSERT_TRUE(set_clocal(fd, clocal));
      const int held = c.raise(t);
      ASSERT_GE(held, 0);
      ASSERT_TRUE(modem_word_becomes(fd, TIOCM_CAR, TIOCM_CAR));
      usleep(100000);  // the daemon has seen the carrier
      c.drop(t, held);
      ASSERT_TRUE(modem_word_becomes(fd, TIOCM_CAR, 0));
      if (clocal) {
        pollfd pfd{fd, 0, 0};
        EXPECT_EQ(poll(&pfd, 1, 300), 0) << pfd.revents;
        EXPECT_EQ(write(fd, "alive", 5), 5);
      } else {
        EXPECT_EQ(hang_up_missing(fd), "");
      }
      if (held > 0 && std::string(c.what).find("closes") == std::string::npos) close(held);
      close(fd);
    }
  }
}

// A far end that goes before the daemon's next look, or is killed, hangs the
// line up too.
TEST(devsim_serial_tool, a_far_end_gone_quickly_or_killed_hangs_the_line_up) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  const std::string peer = t.dir() + "/ttyM0.peer";
  const std::vector<std::string> plain = {"PATH=/usr/bin:/bin"};
  struct Case {
    const char* what;
    std::vector<std::string> argv;  // empty: this process opens and closes it at once
    bool preload;
  };
  const Case cases[] = {
      {"opened and closed at once under the preload", {}, true},
      {"killed under the preload", {"/bin/sh", "-c", "exec 3<>\"$0\"; kill -9 $$", peer}, true},
      {"a plain writer that exits", {"/bin/sh", "-c", "printf hello > \"$0\"", peer}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Under an emulator the preload is the target's and cannot load into the
    // host's /bin/sh, so that holder would be a plain one, too quick to see.
    if (c.preload && !c.argv.empty() && emulated()) continue;
    int fd = open_port(0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(set_clocal(fd, false));
    if (c.argv.empty()) {
      close(open(peer.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    } else {
      Program p(c.argv, {.env = c.preload ? sim_environment() : plain});
      ASSERT_TRUE(p.started());
      p.wait(std::chrono::seconds(10));
    }
    EXPECT_EQ(hang_up_missing(fd), "");
    close(fd);
  }
}

TEST(devsim_serial_tool, the_peers_modem_lines_are_a_null_modem_cable) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  // Nothing at the far end yet: CTS, DSR and DCD are low.
  EXPECT_EQ(modem_word_of(fd) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), 0);
  int peer = open((t.dir() + "/ttyM0.peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  // Its open raises its DTR and RTS, which we read as DSR, DCD and CTS.
  EXPECT_EQ(modem_word_of(fd) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
  EXPECT_EQ(modem_word_of(peer) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), TIOCM_CTS | TIOCM_DSR | TIOCM_CAR);
  struct Case {
    int side;  // 0: the port, 1: the peer
    unsigned long request;
    int bits;
    int other_sees;  // CTS, DSR and DCD on the other side afterwards
  };
  for (const Case& c : {Case{1, TIOCMBIC, TIOCM_RTS, TIOCM_DSR | TIOCM_CAR}, Case{1, TIOCMSET, TIOCM_RTS, TIOCM_CTS},
                        Case{0, TIOCMBIC, TIOCM_DTR, TIOCM_CTS}, Case{0, TIOCMSET, TIOCM_DTR, TIOCM_DSR | TIOCM_CAR},
                        Case{0, TIOCMBIS, TIOCM_RTS, TIOCM_CTS | TIOCM_DSR | TIOCM_CAR}}) {
    SCOPED_TRACE(::testing::Message() << c.side << " " << c.request << " " << c.bits);
    const int from = c.side ? peer : fd, to = c.side ? fd : peer;
    ASSERT_EQ(tiocm(from, c.request, c.bits), 0);
    EXPECT_EQ(modem_word_of(to) & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR), c.other_sees);
  }
  close(peer);
  close(fd);
}

TEST(devsim_serial_tool, breaks_cross_the_line_both_ways) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int fd = open_port(0);
  int peer = open((t.dir() + "/ttyM0.peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(set_raw_line(fd, B9600 | CS8, PARMRK));
  ASSERT_EQ(tcsendbreak(peer, 0), 0);
  ASSERT_EQ(write(peer, "\377a", 2), 2);
  // The mark, then the data with its \377 doubled as PARMRK asks.
  EXPECT_EQ(read_far(fd, 6), std::string("\377\0\0\377\377a", 6));

  ASSERT_EQ(ioctl(fd, TIOCSBRK, 0), 0);
  ASSERT_EQ(ioctl(fd, TIOCCBRK, 0), 0);
  EXPECT_EQ(read_far(peer, 1), std::string(1, '\0'));
  close(peer);
  close(fd);
}

TEST(devsim_serial_tool, up_sets_pacing_and_the_fastest_speed) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1 --pace --max-baud 115200").status, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, B230400 | CS8));
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t{B9600});  // kept from before: the UART's first speed
  ASSERT_TRUE(set_raw_line(fd, B9600 | CS8));
  // 192 bytes at 960 a second: 0.2 s, never less; a loaded machine may add
  // the daemon's last step.
  const std::string data(192, 'q');
  const uint64_t start = devsim::monotonic_ns();
  ASSERT_EQ(write(fd, data.data(), data.size()), 192);
  EXPECT_GT(output_queue(fd), 0);
  while (output_queue(fd) > 0) usleep(1000);
  const double took = static_cast<double>(devsim::monotonic_ns() - start) / 1e9;
  EXPECT_GE(took, 0.195);
  EXPECT_LT(took, 0.3);
  ToolRun show = t.run("port 0");
  EXPECT_NE(show.output.find("paced at its rate, speeds up to 115200"), std::string::npos) << show.output;
  ASSERT_EQ(t.run("port 0 pace off").status, 0);
  ASSERT_EQ(t.run("port 0 max-baud off").status, 0);
  ASSERT_TRUE(set_raw_line(fd, B230400 | CS8));
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t{B230400});
  close(fd);
}

TEST(devsim_serial_tool, port_counts_opens_and_status_notices_a_dead_daemon) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2").status, 0);
  int fd = open_port(1);
  ASSERT_GE(fd, 0);
  close(fd);
  ToolRun show = t.run("port 1");
  EXPECT_NE(show.output.find("0 descriptors open, opened 1 time"), std::string::npos) << show.output;

  ToolRun bad = t.run("fault ttyM9 tcsetattr on");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output.find("ttyM9 is not a node of this device"), std::string::npos) << bad.output;

  const int daemon = daemon_pid(t.dir());
  ASSERT_GT(daemon, 1);
  kill(daemon, SIGKILL);
  EXPECT_TRUE(process_ended(daemon, 5000));
  ToolRun status = t.run("status");
  EXPECT_NE(status.output.find("the line daemon (pid " + std::to_string(daemon) + ") is not running"),
            std::string::npos)
      << status.output;
}

TEST(devsim_serial_tool, events_name_what_the_driver_saw) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  int fd = open_port(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, B115200 | CS8 | CRTSCTS, IXON));
  ASSERT_EQ(tiocm(fd, TIOCMSET, TIOCM_DTR | TIOCM_RTS), 0);
  ASSERT_EQ(tiocm(fd, TIOCMBIC, TIOCM_RTS), 0);
  int code = 4;
  EXPECT_EQ(ioctl(fd, kSetInterface, &code), -1);
  ASSERT_EQ(ioctl(fd, TIOCSBRK, 0), 0);
  close(fd);
  ToolRun ev = t.run("events");
  ASSERT_EQ(ev.status, 0);
  for (const char* want : {"open O_RDWR|O_NONBLOCK", "tcsetattr B115200 CS8 CREAD CLOCAL CRTSCTS IXON",
                           "TIOCMSET DTR RTS\n", "TIOCMBIC RTS, lines now DTR\n", "interface 4 refused (EINVAL)",
                           "TIOCSBRK (break on)", "driver, lines now DTR RTS OUT2"})
    EXPECT_NE(ev.output.find(want), std::string::npos) << want << "\n" << ev.output;
}

TEST(devsim_serial_tool, daemon_ends_when_its_state_file_is_replaced) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  const int daemon = daemon_pid(t.dir());
  ASSERT_GT(daemon, 1);
  // A copy put in its place is another device, even with a live magic.
  const std::string state = t.dir() + "/state";
  ASSERT_EQ(system(("cp '" + state + "' '" + state + ".new' && mv '" + state + ".new' '" + state + "'").c_str()), 0);
  EXPECT_TRUE(process_ended(daemon, 5000)) << "daemon " << daemon;
}

TEST(devsim_serial_tool, port_shows_the_far_ends_program) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 1").status, 0);
  EXPECT_EQ(t.run("port 0").output.find("far end:"), std::string::npos);
  int peer = open((t.dir() + "/ttyM0.peer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(tiocm(peer, TIOCMBIC, TIOCM_RTS), 0);
  ToolRun show = t.run("port 0");
  EXPECT_NE(show.output.find("far end: a program holds the peer (1 descriptor); its DTR on, RTS off"),
            std::string::npos)
      << show.output;
  EXPECT_NE(show.output.find("CTS off, DSR on, RI off, DCD on"), std::string::npos) << show.output;
  close(peer);
}

TEST(devsim_serial_tool, a_break_crosses_a_null_modem_link) {
  ToolDevice t;
  ASSERT_EQ(t.run("up --ports 2 --link 0:1").status, 0);
  int a = open_port(0), b = open_port(1);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(set_raw_line(b, B9600 | CS8, IGNBRK));
  ASSERT_EQ(tcsendbreak(a, 0), 0);
  ASSERT_EQ(write(a, "1", 1), 1);
  EXPECT_EQ(read_far(b, 1), "1");  // ignored
  ASSERT_TRUE(set_raw_line(b, B9600 | CS8));
  ASSERT_EQ(tcsendbreak(a, 0), 0);
  ASSERT_EQ(write(a, "2", 1), 1);
  EXPECT_EQ(read_far(b, 2), std::string("\0" "2", 2));
  close(a);
  close(b);
}
