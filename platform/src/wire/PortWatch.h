// How a port's readers wait for a message when they find the ring empty:
// whether they watch the ring (spinning, then yielding) before they sleep,
// and whether they nap between looks, steered by the watch record in the
// ring's header (watch_misses to gaps_far), which the port's readers in
// every process share. PortRing calls it on its waiting path only; the
// policy itself is described in PortWatch.cpp. Any thread of any process
// that maps the ring.
#pragma once

#include <atomic>

#include "wire/PortRing.h"

// Whether the calling thread runs under real-time scheduling (its looper
// says so when it changes): such a thread does not yield between looks at
// a port it watches, as a yield only hands its processor to threads of its
// own priority and so spins.
void kit_set_thread_realtime(bool realtime);

// The processors the calling thread may run on, as they were when it first
// asked. A thread inherits the affinity of the thread that made it, so a
// process run under taskset, or threads made by a thread pinned beforehand,
// are counted right.
int32_t kit_usable_processors();

// The watch a reader takes, on kit_now_ns(): it naps until napUntilNs when
// napNs > 0, else spins until untilNs and yields until yieldUntilNs.
// `steers`: a full watch (not a probe), whose outcome steers the naps.
struct port_watch_plan {
	int64 startNs = 0;
	int64 untilNs = 0;
	int64 yieldUntilNs = 0;
	uint32 napNs = 0;
	int64 napUntilNs = 0;
	bool steers = false;
};

// The policy over one ring's watch record. Cheap to make: it only refers
// to the header.
class PortWatch {
public:
	explicit PortWatch(port_ring_header& header) : fHeader(header) {}

	// The watch a reader that found the ring empty takes now, within
	// `deadline`. False: it sleeps at once.
	bool Plan(const wait_deadline& deadline, port_watch_plan* plan);
	// Notes what a watch or nap saw: a message, or none.
	void Saw(bool message);
	// Notes a full watch that waited `waitedNs` for its message: that long
	// makes the port's readers nap, unless they stopped napping a while ago.
	void WatchedFor(int64 waitedNs);
	// Notes that a reader's message came `waitedNs` after its watch began,
	// seen by the watch or by the sleep after it: how such waits went
	// decides whether watches go on by yielding after their spin.
	void Waited(int64 waitedNs);
	// Whether this port's watches go on by yielding after their spin.
	bool YieldsPay() const;
	// Notes, for the calling thread, a watch that began at `startNs` and
	// saw no message (0: the last watch saw one); Woke, after the sleep
	// that follows, notes how long the message took when one is there
	// (`message`). MissPending: whether Woke has a watch of this ring to
	// time.
	void Missed(int64 startNs);
	bool MissPending() const;
	void Woke(bool message);

	// Watches `sequence`, the slot word the writer stores last, until it
	// reaches `published` or `flags` (close, delete) is set: spinning until
	// `untilNs`, if a processor is free to spin on, then yielding the
	// processor between looks until `yieldUntilNs`. `*arrivedNs`: when the
	// watch ended, or 0 when it ended before it first read the clock. False
	// when it did not watch at all (one processor).
	static bool Watch(const std::atomic<uint64>& sequence, uint64 published,
	                  const std::atomic<uint32>& flags, int64 untilNs,
	                  int64 yieldUntilNs, int64* arrivedNs);

	// Sets the calling thread's timer slack for naps, once per thread.
	static void AskNapSlack();
	// Looks, as a nap begins, at how the reader took what the last nap
	// found: the naps get shorter when the writer did not go on meanwhile,
	// and stop when the reader took longer than the nap (false: no nap).
	bool Drained(int64 nowNs);
	// A nap that did not sleep (a message came just before it): what it
	// finds says nothing of how long naps should be.
	void NotSlept();
	// Steers the next nap by what this one found: `found` messages queued
	// after a nap that began at `startNs` and slept `sleptNs`.
	void Napped(uint32 found, int64 startNs, int64 sleptNs);
	// Whether a nap that slept sleptNs found too few messages, `found`,
	// against the last nap's lastFound.
	bool FoundTooFew(uint32 found, uint32 lastFound, int64 sleptNs) const;
	// Readers watch again, and try a nap only after a while.
	void StopNapping();
	// How long this port's readers nap before they look; 0 while they
	// watch. Inline: every write asks.
	uint32 NapTime() const {
		const uint32 napNs = fHeader.nap_ns.load(std::memory_order_relaxed);
		return napNs < kNapLongestNs ? napNs : kNapLongestNs;
	}

	// The longest nap; a longer one, which only a scribbling peer can ask
	// for, is cut to it.
	static constexpr uint32 kNapLongestNs = 400000;

private:
	// How long to watch before sleeping, ns; 0 to sleep at once.
	int64 WatchTime();

	port_ring_header& fHeader;
};
