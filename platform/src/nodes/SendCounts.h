// What a producer sent to each of its destinations: buffers that went out,
// sends that failed (a full port past the wait, a port gone), buffers it
// sent to its other destinations and not to this one, and the late notices
// it was sent, for other programs to read (velmor-run list and top); and
// the last connections that ended, with their figures and why they ended
// (velmor-run serve's summary). SendBuffer counts on whatever thread sends;
// the producer's control thread answers the questions, begins a
// destination when it is connected and ends it once it is disconnected.
// The per-destination fields are atomic, so that neither side takes a
// lock; a count read while a send goes on is one buffer behind at most. A
// count is raised with a load and a store: two threads sending to one
// destination at once could lose one. The ended list has a lock of its
// own, taken only when a connection ends and when it is read.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "MediaDefs.h"
#include "MediaServices.h"

struct send_counts {
	static constexpr int kSlots = 64;
	// Ended connections kept for reading; older ones are forgotten.
	static constexpr int kEndedKept = 256;

	struct slot {
		// The destination as port << 32 | id; 0 for a free slot.
		std::atomic<uint64> key{0};
		std::atomic<int64> sent{0};
		std::atomic<int64> refused{0};
		// Buffers of the producer's stream this destination was not sent
		// (see Rounds), up to its last send.
		std::atomic<int64> unsent{0};
		// The round of the destination's last send, or of its connection.
		std::atomic<int64> round{0};
	};

	// A buffer due at `startTime` is being sent. A producer's buffers are
	// told apart by their start times: each send of a start time other than
	// the one before begins a new round, and a destination that got no
	// send in a round missed that buffer (the producer sent it elsewhere and
	// not there, for want of a free buffer, say). This fits a producer that
	// sends one stream to all of its destinations, as a fan-out does.
	void NoteBuffer(bigtime_t startTime);
	// Counts one send to `destination`, that went out or not. A
	// destination that finds every slot taken takes its hash's slot over.
	void Count(const media_destination& destination, bool sent);
	// `destination` was connected: its counts start afresh, and it misses
	// nothing of the rounds before.
	void Begin(const media_destination& destination);
	// `destination` was disconnected: its figures go to the ended list with
	// `why` (a media_send_end), and the destination is forgotten.
	void End(const media_destination& destination, int32 why);
	// The figures of `each`, a slot in use.
	media_send_count CountOf(const slot& each) const;
	// Copies up to `max` ended connections into `out`, from the one after
	// the first `after` ever ended on (or from the oldest still kept), how
	// many in `*outCount`, and in `*outNext` the `after` that reads on
	// after them.
	void CopyEnded(int64 after, media_ended_send* out, int32 max,
	               int32* outCount, int64* outNext);
	void CountLateNotice() {
		lateNotices.fetch_add(1, std::memory_order_relaxed);
	}

	slot slots[kSlots];
	// Where the last lookup found its slot: the lookup starts there, and a
	// fan-out's next destination is usually close by.
	std::atomic<int> hint{0};
	std::atomic<int64> lateNotices{0};
	// Rounds begun (see NoteBuffer), and the start time of the last one.
	std::atomic<int64> rounds{0};
	std::atomic<bigtime_t> roundStart{0};

private:
	slot* Find(uint64 key);
	// Claims a slot for `key`, taking one over when all are in use; NULL
	// when another thread took it meanwhile.
	slot* Claim(uint64 key);

	std::mutex fEndedLock;
	media_ended_send fEnded[kEndedKept];
	// Connections ended so far; the last kEndedKept of them are in fEnded,
	// the nth at fEnded[(n - 1) % kEndedKept].
	int64 fEndedCount = 0;
};
