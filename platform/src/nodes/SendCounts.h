// What a producer sent to each of its destinations: buffers that went out
// and sends that failed (a full port past the wait, a port gone), and the
// late notices it was sent, for other programs to read (velmor-run list
// and top). SendBuffer counts on whatever thread sends; the producer's
// control thread answers the question and forgets a destination once it is
// disconnected. Every field is atomic, so that neither side takes a lock;
// a count read while a send goes on is one buffer behind at most. A count
// is raised with a load and a store: two threads sending to one
// destination at once could lose one.
#pragma once

#include <atomic>

#include "MediaDefs.h"

struct send_counts {
	static constexpr int kSlots = 64;

	struct slot {
		// The destination as port << 32 | id; 0 for a free slot.
		std::atomic<uint64> key{0};
		std::atomic<int64> sent{0};
		std::atomic<int64> refused{0};
	};

	// Counts one send to `destination`, that went out or not. A
	// destination that finds every slot taken takes its hash's slot over.
	void Count(const media_destination& destination, bool sent);
	// Forgets `destination` (disconnected).
	void Forget(const media_destination& destination);
	void CountLateNotice() {
		lateNotices.fetch_add(1, std::memory_order_relaxed);
	}

	slot slots[kSlots];
	// Where the last lookup found its slot: the lookup starts there, and a
	// fan-out's next destination is usually close by.
	std::atomic<int> hint{0};
	std::atomic<int64> lateNotices{0};
};
