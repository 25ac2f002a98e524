// The sio tool as a process on the simulated device: list and show read
// without changing anything, set and its refusals, --version and help, and
// a table of bad command lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "serial.h"
#include "sio_tool.h"
#include "testkit.h"
#include "tool_device.h"

namespace {

using namespace devsim::testkit;
using namespace siotest;
using devsim::SerialFault;

// Hands the port settings as another program would, through the preload.
void set_port(int port, tcflag_t cflag, tcflag_t iflag = 0) {
  // O_NOCTTY keeps the port from becoming the test's controlling terminal, and O_NONBLOCK lets the
  // open return without waiting for a carrier.
  const int fd = open_port(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
  // A failed ASSERT in a helper returns from the helper alone; the calling test runs on with the
  // port as it was.
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(set_raw_line(fd, cflag, iflag));
  // The callers count on the settings outlasting this close, because the sio processes they start
  // afterwards must find them on the port.
  close(fd);
}

TEST(sio_tool, version_and_help) {
  Result r = sio("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sio " FIELDKIT_VERSION "\n");
  r = sio("--help");
  EXPECT_EQ(r.status, 0);
  // The newline, two spaces and trailing space tie the match to a command's own line in the help,
  // so that a word such as "send" inside a description does not satisfy it.
  for (const char* command : {"list", "show", "set", "lines", "break", "send", "recv", "term"})
    EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  // Help wins over the missing port number: without --help, a recv with no operand is a usage
  // error with status 2.
  r = sio("recv --help");
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match at the very start and nowhere else, so this requires the usage
  // line to open the output.
  EXPECT_EQ(r.out.rfind("Usage: sio recv N [--timeout MS] [--until CHAR] [--count N] [--send TEXT]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  -u, --until CHAR "), std::string::npos) << r.out;
}

TEST(sio_tool, list_shows_the_ports_that_exist_and_changes_nothing) {
  SimDevice dev;
  std::vector<int> far;
  // The descriptors are indexed by position, not by port number: far[2] is the far end of port 5.
  for (int port : {0, 2, 5, 31}) far.push_back(add_port(dev, port));
  // Parity enabled without PARODD is even and CSTOPB adds the second stop bit, so CS7 gives 7E2
  // here; CRTSCTS is what list prints as "hw".
  set_port(2, B115200 | CS7 | PARENB | CSTOPB | CRTSCTS);
  // PARODD turns the parity odd, giving 8O1, and the two iflag bits are what list prints as "sw".
  set_port(5, B9600 | CS8 | PARENB | PARODD, IXON | IXOFF);
  // Carrier is printed as dcd, so port 5 must show cts=1 and dcd=1 while its dsr and ri stay 0.
  set_modem_inputs(dev, 5, TIOCM_CTS | TIOCM_CAR);
  write_far(far[2], "12345");
  // Taken after set_port has made its own changes and before the tool's first run, so that a later
  // difference can come from the tool alone.
  const unsigned settings[] = {termios_count(dev, 0), termios_count(dev, 2), termios_count(dev, 5)};
  // Marks the end of the setup's events; the loop further down judges what was recorded from here
  // on.
  const size_t events_before = dev.events().size();
  // The bytes reach the port's input queue a little after the far end writes.
  for (int i = 0; i < 500 && sio("show 5").out.find("input queue: 5\n") == std::string::npos; ++i) usleep(10000);

  Result r = sio("list");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Ports start as the UART driver starts them, at 9600 baud.
  const std::string lines[] = {
      "0 9600 8N1 none dtr=1 rts=1 cts=0 dsr=0 ri=0 dcd=0 in=0 out=0\n",
      "2 115200 7E2 hw dtr=1 rts=1 cts=0 dsr=0 ri=0 dcd=0 in=0 out=0\n",
      "5 9600 8O1 sw dtr=1 rts=1 cts=1 dsr=0 ri=0 dcd=1 in=5 out=0\n",
      "31 9600 8N1 none dtr=1 rts=1 cts=0 dsr=0 ri=0 dcd=0 in=0 out=0\n",
  };
  EXPECT_EQ(r.out, lines[0] + lines[1] + lines[2] + lines[3]);
  // The limit is inclusive: 5 still lists port 5 and drops 31.
  r = sio("list --max 5");
  EXPECT_EQ(r.out, lines[0] + lines[1] + lines[2]);
  r = sio("list --max=0");
  EXPECT_EQ(r.out, lines[0]);
  // Only read: no settings, no interface request, the input still queued.
  EXPECT_EQ(termios_count(dev, 0), settings[0]);
  EXPECT_EQ(termios_count(dev, 2), settings[1]);
  EXPECT_EQ(termios_count(dev, 5), settings[2]);
  EXPECT_EQ(interface_requests(dev, 5), 0u);
  // Nothing may have gone out on the line either: the far end waits 100 ms and must read an empty
  // string.
  EXPECT_EQ(read_far(far[2], 1, 100), "");
  EXPECT_NE(sio("show 5").out.find("input queue: 5\n"), std::string::npos);
  // Each look is a read-only open that takes no controlling terminal and
  // waits for no carrier, and its close; the driver is handed nothing. (The
  // first open of a port nobody holds raises DTR and RTS, as a UART's
  // driver does; the tool asks for nothing of the kind.)
  const std::vector<EventRecord> seen = dev.events();
  size_t opens = 0;
  for (size_t i = events_before; i < seen.size(); ++i) {
    const EventRecord& e = seen[i];
    if (e.kind == devsim::EventKind::open) {
      ++opens;
      // O_LARGEFILE is the C library's own on 32-bit targets.
      EXPECT_EQ(e.a & ~static_cast<int64_t>(O_LARGEFILE), O_RDONLY | O_NONBLOCK | O_NOCTTY) << "port " << e.unit;
    } else if (e.kind == devsim::EventKind::modem) {
      // Both bits have to be set, so an event that lowers DTR or RTS, or raises just one of them,
      // fails here.
      EXPECT_EQ(e.a & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS) << "port " << e.unit;
    } else {
      EXPECT_EQ(e.kind, devsim::EventKind::close) << "port " << e.unit << ": " << devsim::event_kind_name(e.kind);
    }
  }
  // The plain list opens 4 ports, --max 5 opens 3 (0, 2 and 5), --max=0 opens 1 and the last show
  // 1, which makes 9. It is a lower bound because the polling loop above runs show an unknown
  // number of times.
  EXPECT_GE(opens, 4u + 3 + 1 + 1) << "the three lists and a show";

  // A missing node is no port.
  set_fault(dev, "ttyM2", "missing");
  // Ports 0 and 2 lie within the limit, and port 2 has just lost its node, so port 0 is left. The
  // run still counts as a normal listing, without a line for the lost port.
  EXPECT_EQ(sio("list --max 4").out, lines[0]);
  for (int fd : far) close(fd);
}

// Finding no port is a failure with status 1, not an empty success, and the message goes to
// standard error so that a script reading the output sees nothing.
TEST(sio_tool, list_without_ports_says_so) {
  SimDevice dev;
  Result r = sio("list");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "sio: no ports: none of /dev/ttyM0 to /dev/ttyM31 exists\n");
}

TEST(sio_tool, show_labels_every_field) {
  SimDevice dev;
  int far = add_port(dev, 3);
  // CMSPAR makes the parity bit constant: without PARODD it is space, hence 5S1; with PARODD it
  // would be mark, the M of 6M1 in the set test.
  set_port(3, B57600 | CS5 | PARENB | CMSPAR);
  set_modem_inputs(dev, 3, TIOCM_DSR | TIOCM_RNG);
  Result r = sio("show 3");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "port: 3\nnode: /dev/ttyM3\nspeed: 57600\nformat: 5S1\nflow: none\n"
            "dtr: 1\nrts: 1\ncts: 0\ndsr: 1\nri: 1\ndcd: 0\n"
            "input queue: 0\noutput queue: 0\ninterface: not reported by the driver\n");
  // What the driver does not report is named with its request and error.
  set_serial_fault(dev, 3, SerialFault::tiocmget, true);
  // Two of the driver's answers now fail while the rest still work, so show must keep going and
  // exit 0, and list must print "?" for the six modem lines and the output queue but still a
  // number for the input queue.
  set_serial_fault(dev, 3, SerialFault::tiocoutq, true);
  r = sio("show 3");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("modem lines: not reported (TIOCMGET: Input/output error)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("output queue: not reported (TIOCOUTQ: Input/output error)\n"), std::string::npos);
  EXPECT_EQ(sio("list").out, "3 57600 5S1 none dtr=? rts=? cts=? dsr=? ri=? dcd=? in=0 out=?\n");

  // Unlike a field the driver does not report, a port without a node fails the whole command, and
  // no partial output may appear.
  r = sio("show 4");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "sio: port 4: /dev/ttyM4: No such file or directory\n");
  close(far);
}

TEST(sio_tool, set_hands_the_driver_each_setting_and_prints_what_it_holds) {
  SimDevice dev;
  int far = add_port(dev, 0);
  struct Case {
    const char* args;
    const char* out;
    tcflag_t cflag;  // speed, size, stop, parity and CRTSCTS afterwards
    tcflag_t iflag;  // IXON | IXOFF afterwards
  };
  // Each case starts where the one before left the port.
  const Case cases[] = {
      {"set 0 115200", "115200 8N1 none\n", B115200 | CS8, 0},
      {"set 0 7E2", "115200 7E2 none\n", B115200 | CS7 | CSTOPB | PARENB, 0},
      {"set 0 9600 8o1 --flow sw", "9600 8O1 sw\n", B9600 | CS8 | PARENB | PARODD, IXON | IXOFF},
      {"set 0 --flow hw", "9600 8O1 hw\n", B9600 | CS8 | PARENB | PARODD | CRTSCTS, 0},
      {"set 0 6M1 50", "50 6M1 hw\n", B50 | CS6 | PARENB | PARODD | CMSPAR | CRTSCTS, 0},
      {"set 0 5s2 --flow=none", "50 5S2 none\n", B50 | CS5 | CSTOPB | PARENB | CMSPAR, 0},
      {"set 0 921600 8N1", "921600 8N1 none\n", B921600 | CS8, 0},
      {"set 0 7200", "2400 8N1 none\n", B2400 | CS8, 0},  // 7200 runs as 2400
  };
  // Limits the comparison to the bits that speed, format and flow decide; others in c_cflag, such
  // as CREAD and CLOCAL, may hold whatever the library gives them.
  const tcflag_t cmask = CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
  // The order of the table matters, since a setting that is not named must survive from the case
  // before: "set 0 7E2" keeps 115200, and "--flow hw" keeps 9600 8O1 while replacing sw. The last
  // check compares list's line up to the flow word: for "115200 8N1 none\n" that is 2 characters
  // for "0 " plus 15 without the newline, 17 in all.
  for (const Case& c : cases) {
    Result r = sio(c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    auto t = last_termios(dev, 0);
    // ASSERT rather than EXPECT, because the next lines dereference t.
    ASSERT_TRUE(t) << c.args;
    EXPECT_EQ(t->c_cflag & cmask, c.cflag) << c.args;
    EXPECT_EQ(t->c_iflag & (IXON | IXOFF), c.iflag) << c.args;
    // The settings outlive the tool: the driver still holds them.
    EXPECT_EQ(sio("list").out.substr(0, 2 + strlen(c.out) - 1), "0 " + std::string(c.out, strlen(c.out) - 1))
        << c.args;
  }
  close(far);
}

TEST(sio_tool, set_interface_is_sent_and_a_refusal_reported) {
  SimDevice dev;
  int far = add_port(dev, 1);
  Result r = sio("set 1 --interface 2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "9600 8N1 none interface=2\n");
  EXPECT_EQ(last_interface(dev, 1), 2);
  // The driver keeps the code until the next open through the library.
  EXPECT_EQ(sio("show 1").status, 0);
  // show has just opened and closed the port, and the code is still 2: looking at a port must not
  // reset it.
  EXPECT_EQ(last_interface(dev, 1), 2);
  // No --interface is given here, yet the code drops to 0, because set opens the port through the
  // library.
  EXPECT_EQ(sio("set 1 9600").status, 0);
  EXPECT_EQ(last_interface(dev, 1), 0);

  // From here the driver rejects the interface request. The rest of the set still goes through, so
  // the settings are printed without "interface=" and the refusal shows in the status and on
  // standard error.
  set_serial_fault(dev, 1, SerialFault::iface, true);
  r = sio("set 1 --interface 3");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "9600 8N1 none\n");
  EXPECT_EQ(r.err, "sio: port 1: the driver refused interface 3: Invalid argument\n");
  close(far);
}

TEST(sio_tool, a_speed_above_the_uarts_reach_is_refused_with_what_it_kept) {
  ToolDevice t;
  // The ceiling of 115200 lies between the rates tried below: 57600 and 115200 are taken, 230400
  // and 921600 are not.
  ASSERT_EQ(t.run("up --ports 1 --max-baud 115200").status, 0);
  struct Case {
    const char* args;
    int status;
    const char* out;
    const char* err;
  };
  // The cases build on one another. A refused speed does not undo the rest: the third case fails
  // at 921600 but leaves 7E1 and hw in force at the old 115200, and the fourth, which names a
  // speed alone, still finds them.
  const Case cases[] = {
      {"set 0 230400", 1, "9600 8N1 none\n",
       "sio: port 0: the driver did not take 230400 baud (SIO_ERR_SYSTEM); it kept 9600 8N1 none\n"},
      {"set 0 115200", 0, "115200 8N1 none\n", ""},
      {"set 0 921600 7E1 --flow hw", 1, "115200 7E1 hw\n",
       "sio: port 0: the driver did not take 921600 7E1 (SIO_ERR_SYSTEM); it kept 115200 7E1 hw\n"},
      {"set 0 57600", 0, "57600 7E1 hw\n", ""},
  };
  for (const Case& c : cases) {
    Result r = sio(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST(sio_tool, settings_the_driver_refuses_exit_1) {
  SimDevice dev;
  int far = add_port(dev, 0);
  // Moves the port off its starting 9600 before the fault is set, so that the output can tell a
  // kept setting from a default.
  ASSERT_EQ(sio("set 0 19200").status, 0);
  set_serial_fault(dev, 0, SerialFault::tcsetattr, true);
  // The message names what the command asked for and was denied, the speed and the flow; the
  // format was not asked for and appears just in the part that was kept.
  Result r = sio("set 0 4800 --flow sw");
  EXPECT_EQ(r.status, 1);
  // The driver still holds what it had: the open's defaults did not go
  // through either, and the library reads that back.
  EXPECT_EQ(r.out, "19200 8N1 none\n");
  EXPECT_EQ(r.err,
            "sio: port 0: the driver did not take 4800 baud, flow sw (SIO_ERR_SYSTEM); it kept 19200 8N1 none\n");
  close(far);
}

TEST(sio_tool, a_port_that_cannot_be_opened_is_named_with_the_reason) {
  SimDevice dev;
  int far = add_port(dev, 0);
  set_fault(dev, "ttyM0", "readonly");
  // These commands need to write to the port or its settings, so a read-only node stops them all
  // at the open with the same message. recv gets a time limit because without one it would wait
  // for a hang-up if the open did succeed.
  for (const char* args : {"set 0 9600", "lines 0", "break 0", "send 0 x", "recv 0 --timeout 10", "term 0"}) {
    Result r = sio(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "sio: port 0: /dev/ttyM0: Permission denied (SIO_ERR_OPEN)\n") << args;
  }
  // list and show only read.
  EXPECT_EQ(sio("show 0").status, 0);
  // A missing node takes the same path as a denied one: the library's open fails, so its error
  // name follows the reason, which show's message for a missing port does not carry.
  Result r = sio("set 9 9600");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sio: port 9: /dev/ttyM9: No such file or directory (SIO_ERR_OPEN)\n");
  close(far);
}

TEST(sio_tool, bad_command_lines_are_usage_errors_that_touch_nothing) {
  SimDevice dev;
  int far = add_port(dev, 0);
  // An open through the library hands the driver settings, so a count that has not moved by the
  // end shows that no bad command line got as far as opening port 0.
  const unsigned settings = termios_count(dev, 0);
  struct Case {
    std::vector<std::string> args;
    const char* err;  // the first line of the message
  };
  // Arguments are given as lists, not one string, so that an empty command line and texts with
  // backslashes reach the tool exactly. Several rows sit just past a limit: 0 for break, whose
  // range starts at 1, interface 4 after 3, and \400, one above the largest octal escape \377. The
  // send and recv rows with a bad escape pass only if the text is decoded before the port is
  // opened.
  const Case cases[] = {
      {{}, "sio: no command given"},
      {{"frob"}, "sio: unknown command 'frob'"},
      {{"list", "3"}, "sio: list takes no operands (ports are numbered 0 to --max)"},
      {{"list", "--max"}, "sio: a value is needed after '--max'"},
      {{"list", "--max", "2000"}, "sio: --max: '2000' is not a number from 0 to 1023"},
      {{"list", "--all"}, "sio: unknown option '--all'"},
      {{"list", "-x"}, "sio: unknown option '-x'"},
      {{"show"}, "sio: show takes one port number"},
      {{"show", "-1"}, "sio: '-1' is not a port number (0 or more)"},
      {{"show", "x"}, "sio: 'x' is not a port number (0 or more)"},
      {{"show", "0x1"}, "sio: '0x1' is not a port number (0 or more)"},
      {{"set", "0"}, "sio: set: nothing to set (a speed, a format, --flow or --interface)"},
      {{"set", "0", "12345"}, "sio: set: '12345' is not a rate the library sets (50 75 110 134 150 300 600 1200 1800 "
                              "2400 4800 7200 9600 19200 38400 57600 115200 230400 460800 921600)"},
      {{"set", "0", "9N1"}, "sio: set: '9N1' is neither a speed nor a format such as 8N1 or 7E2"},
      {{"set", "0", "8X1"}, "sio: set: '8X1' is neither a speed nor a format such as 8N1 or 7E2"},
      {{"set", "0", "8N3"}, "sio: set: '8N3' is neither a speed nor a format such as 8N1 or 7E2"},
      {{"set", "0", "9600", "4800"}, "sio: set: two speeds given"},
      {{"set", "0", "8N1", "7E1"}, "sio: set: two formats given"},
      {{"set", "0", "--flow", "rtscts"}, "sio: --flow: 'rtscts' is not none, hw or sw"},
      {{"set", "0", "--interface", "4"}, "sio: --interface: '4' is not a number from 0 to 3"},
      {{"lines", "0", "dtr=2"}, "sio: lines: 'dtr=2': dtr takes 0 or 1"},
      {{"lines", "0", "cts=1"}, "sio: lines: 'cts=1' is neither dtr=0|1 nor rts=0|1"},
      {{"lines", "0", "rts=1", "rts=0"}, "sio: lines: 'rts=0' given twice"},
      {{"lines", "0", "--timeout", "100"}, "sio: lines: --timeout goes with --wait-change"},
      {{"break", "0", "0"}, "sio: break: '0' is not a number from 1 to 2147"},
      {{"break", "0", "3000"}, "sio: break: '3000' is not a number from 1 to 2147"},
      {{"send", "0"}, "sio: send takes a port number and a text (- for standard input)"},
      {{"send", "0", "a\\q", "--escapes"}, "sio: send: unknown escape at '\\q'"},
      {{"send", "0", "\\400", "--escapes"}, "sio: send: unknown escape at '\\400'"},
      {{"send", "0", "-", "--escapes"}, "sio: send: --escapes applies to a text, not to standard input"},
      {{"send", "0", "x", "--timeout", "-5"}, "sio: --timeout: '-5' is not a number from 0 to 2147483647"},
      {{"recv", "0", "--until", "ab"}, "sio: --until: 'ab' is not one character (or an escape such as \\n or \\x03)"},
      {{"recv", "0", "--count", "0"}, "sio: --count: '0' is not a number from 1 to 2147483647"},
      {{"recv", "0", "1"}, "sio: recv takes one port number"},
      {{"recv", "0", "--send", "AT\\q"}, "sio: recv: --send: unknown escape at '\\q'"},
      {{"term", "0", "300000"}, "sio: term: '300000' is not a rate the library sets (50 75 110 134 150 300 600 1200 "
                                "1800 2400 4800 7200 9600 19200 38400 57600 115200 230400 460800 921600)"},
      {{"term", "0", "9600", "8N1"}, "sio: term takes a port number and a speed"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Rebuilds the command line for the failure messages alone; the tool gets the list itself.
    for (auto& a : c.args) shown += a + " ";
    Result r = sio(c.args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // Compares the first line without its newline. If there is none, find returns npos and substr
    // yields the whole text, so the comparison still works.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << shown;
    // The row without arguments is left out, so the hint is required just where a command or
    // operand was typed.
    if (!c.args.empty()) {
      EXPECT_NE(r.err.find("Try 'sio --help'.\n"), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(termios_count(dev, 0), settings) << "a usage error opened the port";
  close(far);
}

}  // namespace
