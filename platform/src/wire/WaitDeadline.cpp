// Deadlines of the waits on a port; see WaitDeadline.h. Any thread.
#include "wire/WaitDeadline.h"

// Sorts a timeout without reading the clock, the absolute flag winning over the relative one;
// until Start runs, a pending deadline has `at` 0, so Passed would already be true.
wait_deadline make_deadline(uint32 flags, bigtime_t timeout) {
	wait_deadline deadline;
	if ((flags & B_ABSOLUTE_TIMEOUT) != 0) {
		deadline.forever = timeout >= kLatestDeadline;
		deadline.at = timeout;
	} else if ((flags & B_RELATIVE_TIMEOUT) != 0) {
		if (timeout <= 0)
			deadline.immediate = true;
		else
			deadline.pending = timeout;
	} else {
		deadline.forever = true;
	}
	return deadline;
}

void wait_deadline::Start() {
	if (pending <= 0)
		return;
	const bigtime_t now = system_time();
	// Compared by subtraction, since now + pending could overflow for a huge timeout.
	if (pending >= kLatestDeadline - now)
		forever = true;
	else
		at = now + pending;
	pending = 0;
}
