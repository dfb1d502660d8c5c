// What late buffers added to a real-time source's send-ahead, and how it
// comes back down. A buffer that came late raises it to what that buffer
// lacked (the largest lateness seen, not their sum: the buffers in flight
// were late together). Once kQuietBuffers buffers in a row have gone out
// without a late notice it halves, window after window, to nothing, so that
// a passing spike of the machine does not hold the stream's delay high for
// the rest of its life. It is the part beyond the measured one: the
// measured scheduling latency keeps the send-ahead at what the machine now
// needs, and a late buffer that still comes raises this again.
//
// Plain record; used by its source's control thread only.
#pragma once

#include <algorithm>

#include "SupportDefs.h"

struct late_allowance {
	// The buffers of a quiet window, and the allowance below which a
	// halving leaves nothing.
	static constexpr int64 kQuietBuffers = 1000;
	static constexpr bigtime_t kNegligible = 50;

	bigtime_t value = 0;
	int64 quiet = 0;

	// A buffer came `lateness` µs late: the allowance is at least that, at
	// most `limit`, and the quiet window starts again.
	void Raise(bigtime_t lateness, bigtime_t limit) {
		if (lateness <= 0)
			return;
		value = std::min(std::max(value, lateness), limit);
		quiet = 0;
	}
	// A buffer went out.
	void BufferSent() {
		if (value == 0 || ++quiet < kQuietBuffers)
			return;
		quiet = 0;
		value /= 2;
		if (value < kNegligible)
			value = 0;
	}
};
