// The request lock of the DIO page and its state view: one flock on a file
// that every request holds while it works on the points.
#pragma once

namespace pinpanel {

enum class LockMode { exclusive, shared };

// Takes the lock, waiting at most 2 s for a holder to let it go; returns its
// descriptor, or -1 when there is none to have in that time. A request goes
// ahead without it then: unserialised rather than unanswered.
int take_request_lock(LockMode mode);

// Closing the descriptor releases the lock; -1 is ignored.
void release_request_lock(int fd);

}  // namespace pinpanel
