// Events as "devsim events" prints them: each kind's words in the driver's
// own terms ("MEMERASE start=0x0 length=0x20000") rather than raw numbers.
#pragma once

#include <cstddef>

#include "events.h"

namespace devsim {

// Writes what the event says (not its index, time, kind or unit) into buf,
// NUL-terminated and cut to size.
using EventDescriber = void (*)(const Event& e, char* buf, size_t size);

// Each kind's describer, listed in core/event_text.cpp; a kind without one
// shows its raw words as "a=... b=...".
void describe_event(const Event& e, char* buf, size_t size);

// The raw words, for kinds that have nothing better yet.
void describe_raw(const Event& e, char* buf, size_t size);

}  // namespace devsim
