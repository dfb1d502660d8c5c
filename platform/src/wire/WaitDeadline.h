// Deadlines of the waits on a port: what the flags and timeout of a *_etc
// call stand for, counted from the moment a call first has to wait. The
// kit's port calls and the media server use them. Any thread.
#pragma once

#include "OS.h"

// The latest deadline a timespec conversion can hold without overflow.
constexpr bigtime_t kLatestDeadline = INT64_MAX / 1000;

// When a wait ends: never, at once (a zero timeout), or at a system_time().
// A relative timeout is counted from the moment the call first has to wait
// (Start), so that a call that finds its message or room at once reads no
// clock.
struct wait_deadline {
	bool forever = false;
	bool immediate = false;
	bigtime_t at = 0;
	// A relative timeout that Start has yet to count from the clock.
	bigtime_t pending = 0;
	// With `immediate`: not even the moment's wait for a claim that another
	// caller made to complete, for a caller that must never wait on a peer.
	bool no_claim_wait = false;

	// Turns a pending relative timeout into `at` (or `forever`); then does
	// nothing.
	void Start();
	// Whether the deadline has passed (after Start).
	bool Passed() const { return !forever && system_time() >= at; }
};

// The deadline that the flags and timeout of a *_etc call stand for.
wait_deadline make_deadline(uint32 flags, bigtime_t timeout);
