// The serial driver's events in its own terms, for "devsim events":
// "tcsetattr B115200 CS8 CREAD CLOCAL CRTSCTS", "TIOCMSET DTR RTS".
#pragma once

#include <cstddef>
#include <cstdint>

#include "events.h"

namespace devsim {

// The b word of a modem event: the request (TIOCMSET, TIOCMBIS, TIOCMBIC;
// 0 for the driver's own open and close) and the bits it was given.
inline int64_t modem_event_b(unsigned long request, int given) {
  return static_cast<int64_t>((request & 0xffffu) << 16 | (static_cast<unsigned>(given) & 0xffffu));
}

void describe_termios(const Event& e, char* buf, size_t size);
void describe_modem(const Event& e, char* buf, size_t size);
void describe_break_on(const Event& e, char* buf, size_t size);
void describe_break_off(const Event& e, char* buf, size_t size);
void describe_iface(const Event& e, char* buf, size_t size);

}  // namespace devsim
