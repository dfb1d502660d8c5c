// The watch-and-nap policy of a port's readers (see PortWatch.h). Any
// thread of any process that maps the ring.
//
// A reader that finds its port empty may watch it for a while before it
// sleeps, because sleeping and being woken again costs both sides several
// µs (the writer a futex wake, the reader a sleep and the switch back in)
// and, on a busy stream, delays every message by the time the reader takes
// to wake, which in a pull (a consumer asking its producer for the next
// buffer) lands on every buffer; on a busy virtual machine a wake-up costs
// tens of µs.
//
// Whether to watch follows how the port's last watches went: after
// kMissesToPark watches in a row that saw no message, its readers sleep at
// once. They still watch once in kProbeInterval waits, for kProbeNs, long
// enough to see a message from a writer that itself had to be woken, so
// that they notice when messages come close again; one watch that sees a
// message makes them watch every time again. So a busy stream hands its
// messages over without a sleep, while a port that is idle, or whose
// messages come further apart than a watch, costs one probe in
// kProbeInterval messages. The record lives in the ring: a port's readers
// in any process share it.
//
// A watch first spins, for up to kWatchNs, when a processor is free to spin
// on: at most one fewer readers of this process spin at once than the
// thread may run on, so that a writer always finds a processor. Then, or at
// once when no processor is free (more threads than processors), it hands
// its processor on between looks (sched_yield) until kYieldWatchNs have
// passed in all: a yield gives the processor straight to a thread with work
// where there is one, and a writer that finds its readers awake need not
// wake them, which costs far less than a sleep and a wake-up per message. A
// reader that spun goes on by yielding only with kYieldAfterSpinProcessors
// processors or more: on two, the processor it spun on is half the machine,
// and measured it then costs more than it saves. A reader does not spin at
// all while another reader of its process yields: the threads then
// outnumber the processors, and spinners would hold most of them while the
// writer they wait for shares what is left with the yielders. Only readers
// whose watches keep seeing messages ever yield; the others sleep at once, so
// the yields never become idle threads taking turns with the writers. On one
// processor nobody watches. A reader under real-time scheduling never yields: a
// yield only hands its processor to threads of its own priority, so for it
// a yield is a spin that keeps every other thread off that processor.
//
// Watches that saw their message only after kNapAfterNs, kNapStreak times
// in a row, were spent mostly waiting: the writer hands messages over more
// slowly than the reader takes them, and the spin costs a processor for
// nothing. That port's readers nap from then on: they sleep for nap_ns
// without counting themselves as waiters, so the writer pays no wake-up
// for them, and then take every message that came meanwhile, one after
// another, without waiting. A sleep and the switch back in cost a reader
// several µs (tens on a virtual machine), so a nap pays once it gathers a
// dozen messages. How long the next nap is follows what the last one
// found: fewer than kNapFew make it twice as long, up to kNapLongestNs;
// more than kNapMany half as long.
//
// A writer must never run out of room or buffers because a reader naps. A
// nap that sleeps twice as long as the last (measured: a sleep is longer
// than asked, by a margin that can dwarf a short nap) and does not find
// half as many again, or messages that come, while the reader takes what a
// nap found, much faster than during the nap (or not at all when some were
// due), mean the writer waited for the reader meanwhile: the naps then go
// back to half, and stay at most that long. Readers stop napping, and try
// again only after kNapRetry << strikes long waits, when naps hold the
// stream up or gather nothing: a reader that took longer over what a nap
// found than it slept (the stream waits for this reader), such a nap that
// found only a few (the writer waits for this reader's answer before it
// writes again, as in a pull), naps up to kNapLoneNs that find at most
// one, or a nap at kNapShortestNs that finds too many.
//
// A reader only goes on by yielding after its spin while that pays on its
// port: the record counts, of the recent waits that outlasted a spin, those
// that ended within kGapFarNs (`gaps_near`) and those that ended later
// (`gaps_far`, timed from the start of the watch to the wake-up that
// brought the message). When the far ones are more, as on a port whose
// messages come in bursts far apart (a process's buffer returns from the
// consumers of one period, or a real-time stream), the yielding mostly
// runs to its end after the last message of a burst and buys nothing: such
// a port's readers spin, then sleep. Far means later than kGapFarNs, well
// past the yielding: on a busy machine an offline stream's readers may
// wait a few hundred µs for each message while the threads outnumber the
// processors, and there yielding is what lets the writer on, so such
// waits are not counted against it. Both counts are halved once they add
// up to kGapWindow, so that the choice follows the stream. The clock is
// read once in kYieldLooks yields, not at each.
//
// A nap ends early on a close; one that does not sleep at all, because a
// message came just before it, changes nothing. The real sleep is longer
// than asked by the thread's timer slack, so a reader that naps sets its
// thread's slack to kNapSlackNs. Probes never nap, so an idle or real-time
// port, whose readers sleep at once, is left as it was. The record lives in
// the ring beside the watch record; a nap longer than kNapLongestNs, which
// only a scribbling peer can ask for, is cut to it.

#include "wire/PortWatch.h"

#include <algorithm>
#include <thread>

#include <sched.h>
#include <sys/prctl.h>

#include "wire/KitLocks.h"

namespace {

constexpr int64 kWatchNs = 20000;
constexpr int64 kYieldWatchNs = 200000;
constexpr int32 kYieldAfterSpinProcessors = 3;
constexpr uint32 kGapWindow = 64;
constexpr int64 kGapFarNs = 1000000;
constexpr int32 kYieldLooks = 4;
constexpr uint32 kMissesToPark = 16;
constexpr uint32 kProbeInterval = 256;
constexpr int64 kProbeNs = 100000;

constexpr int64 kNapAfterNs = 1000;
constexpr uint32 kNapStreak = 4;
constexpr uint32 kNapShortestNs = 1000;
constexpr uint32 kNapFirstNs = 4000;
constexpr uint32 kNapLoneNs = 64000;
constexpr int64 kNapGathers = 4;
constexpr int64 kNapFew = 12;
constexpr int64 kNapMany = 32;
constexpr uint32 kNapRetry = 256;
constexpr uint32 kNapMostStrikes = 8;
constexpr unsigned long kNapSlackNs = 1000;

std::atomic<int32> sWatchingReaders{0};
// Readers of this process in the yielding part of a watch.
std::atomic<int32> sYieldingReaders{0};

thread_local bool tRealTime = false;
// When this thread's last watch began, and of which ring, if it ended
// without a message: the sleep that follows it tells how long the message
// then took. 0: none.
thread_local int64 tMissedWatchNs = 0;
thread_local const port_ring_header* tMissedWatchRing = nullptr;

} // namespace

void kit_set_thread_realtime(bool realtime) {
	tRealTime = realtime;
}

int32_t kit_usable_processors() {
	thread_local const int32_t tCount = [] {
		cpu_set_t set;
		CPU_ZERO(&set);
		if (sched_getaffinity(0, sizeof(set), &set) == 0)
			return static_cast<int32_t>(CPU_COUNT(&set));
		return static_cast<int32_t>(std::thread::hardware_concurrency());
	}();
	return tCount;
}

bool PortWatch::Plan(const wait_deadline& deadline, port_watch_plan* plan) {
	const int64 watchNs = WatchTime();
	if (watchNs <= 0)
		return false;
	const int64 now = kit_now_ns();
	int64 untilNs = now + watchNs;
	// Under real-time scheduling a yield spins: such a reader only
	// spins, then sleeps; so does one whose messages mostly come later
	// than the yielding would wait.
	int64 yieldUntilNs = tRealTime || (watchNs == kWatchNs && !YieldsPay())
	                         ? untilNs
	                         : now + std::max(watchNs, kYieldWatchNs);
	if (!deadline.forever && deadline.at < kLatestDeadline) {
		untilNs = std::min(untilNs, deadline.at * 1000);
		yieldUntilNs = std::min(yieldUntilNs, deadline.at * 1000);
	}
	const uint32 napNs = watchNs == kWatchNs ? NapTime() : 0;
	int64 napUntilNs = now + int64(napNs);
	if (!deadline.forever && deadline.at < kLatestDeadline)
		napUntilNs = std::min(napUntilNs, deadline.at * 1000);
	plan->startNs = now;
	plan->untilNs = untilNs;
	plan->yieldUntilNs = yieldUntilNs;
	plan->napNs = napNs;
	plan->napUntilNs = napUntilNs;
	plan->steers = watchNs == kWatchNs;
	return true;
}

// How long to watch before sleeping, ns; 0 to sleep at once.
int64 PortWatch::WatchTime() {
	if (fHeader.watch_misses.load(std::memory_order_relaxed) < kMissesToPark)
		return kWatchNs;
	if (fHeader.watch_waits.fetch_add(1, std::memory_order_relaxed) %
	        kProbeInterval ==
	    0)
		return kProbeNs;
	return 0;
}

// Stored only when it changes: a busy stream's readers, which see a message
// on every watch, leave the line alone.
void PortWatch::Saw(bool message) {
	if (message) {
		if (fHeader.watch_misses.load(std::memory_order_relaxed) != 0)
			fHeader.watch_misses.store(0, std::memory_order_relaxed);
	} else if (fHeader.watch_misses.load(std::memory_order_relaxed) <
	           kMissesToPark)
		fHeader.watch_misses.fetch_add(1, std::memory_order_relaxed);
}

bool PortWatch::Watch(const std::atomic<uint64>& sequence, uint64 published,
                      const std::atomic<uint32>& flags, int64 untilNs,
                      int64 yieldUntilNs, int64* arrivedNs) {
	const int32 most = kit_usable_processors() - 1;
	if (most <= 0)
		return false;
	auto arrived = [&] {
		return static_cast<int64>(
		           sequence.load(std::memory_order_acquire) - published) >= 0 ||
		       flags.load(std::memory_order_relaxed) != 0;
	};
	bool spun = false;
	int64 now = 0;
	// With readers already yielding, the threads outnumber the processors:
	// a spin would hold a processor that a writer or a reader with work
	// needs, so such a watch goes straight to yielding.
	const bool othersYield =
	    sYieldingReaders.load(std::memory_order_relaxed) != 0;
	if (sWatchingReaders.fetch_add(1, std::memory_order_relaxed) < most &&
	    !othersYield) {
		spun = true;
		for (int32 look = 1; !arrived(); look++) {
			kit_cpu_relax();
			if (look % 8 == 0 && (now = kit_now_ns()) >= untilNs)
				break;
		}
	}
	sWatchingReaders.fetch_sub(1, std::memory_order_relaxed);
	if (!(spun && most < kYieldAfterSpinProcessors - 1) &&
	    (now == 0 || now < yieldUntilNs)) {
		sYieldingReaders.fetch_add(1, std::memory_order_relaxed);
		for (int32 look = 0; !arrived(); look++) {
			if (look % kYieldLooks == 0 && (now = kit_now_ns()) >= yieldUntilNs)
				break;
			sched_yield();
		}
		sYieldingReaders.fetch_sub(1, std::memory_order_relaxed);
	}
	// Only a watch long enough to have read the clock can have waited long.
	*arrivedNs = now != 0 ? kit_now_ns() : 0;
	return true;
}

bool PortWatch::YieldsPay() const {
	return fHeader.gaps_far.load(std::memory_order_relaxed) <=
	       fHeader.gaps_near.load(std::memory_order_relaxed);
}

// A wait within a spin is not counted, so that a busy stream's readers
// leave the record alone.
void PortWatch::Waited(int64 waitedNs) {
	if (waitedNs <= kWatchNs)
		return;
	uint32 near = fHeader.gaps_near.load(std::memory_order_relaxed);
	uint32 far = fHeader.gaps_far.load(std::memory_order_relaxed);
	(waitedNs <= kGapFarNs ? near : far)++;
	if (near + far >= kGapWindow) {
		near /= 2;
		far /= 2;
	}
	fHeader.gaps_near.store(near, std::memory_order_relaxed);
	fHeader.gaps_far.store(far, std::memory_order_relaxed);
}

void PortWatch::Missed(int64 startNs) {
	tMissedWatchNs = startNs;
	tMissedWatchRing = &fHeader;
}

bool PortWatch::MissPending() const {
	return tMissedWatchNs != 0 && tMissedWatchRing == &fHeader;
}

void PortWatch::Woke(bool message) {
	if (!MissPending() || !message)
		return;
	Waited(kit_now_ns() - tMissedWatchNs);
	tMissedWatchNs = 0;
}

void PortWatch::AskNapSlack() {
	thread_local bool sSlackAsked = false;
	if (!sSlackAsked) {
		sSlackAsked = true;
		prctl(PR_SET_TIMERSLACK, kNapSlackNs, 0, 0, 0);
	}
}

void PortWatch::NotSlept() {
	fHeader.nap_last.store(0, std::memory_order_relaxed);
}

void PortWatch::Napped(uint32 found, int64 startNs, int64 sleptNs) {
	port_ring_header& header = fHeader;
	const uint32 napNs = NapTime();
	// A nap that finds fewer than kNapFew messages makes the next twice as
	// long, up to the longest the writer keeps up with. When a nap twice as
	// long as the last does not find half as many again, the writer stopped
	// for this reader meanwhile: after only a few it waits for each answer
	// (a pull), and the port's readers stop napping for a while; after more
	// it ran out of room or buffers, and the naps go back to the last
	// length and stay at most that long. They stop, too, when naps up to
	// kNapLoneNs find at most one message, or one at the shortest finds too
	// many.
	const uint32 before = header.nap_found.load(std::memory_order_relaxed);
	const uint32 ceiling =
	    std::min(header.nap_ceiling.load(std::memory_order_relaxed),
	             kNapLongestNs);
	uint32 next = napNs;
	uint32 keep = 0;
	uint32 most = ceiling;
	bool stop = false;
	if (found <= 1) {
		if (napNs >= kNapLoneNs)
			stop = true;
		else {
			next = std::min(napNs * 2, kNapLongestNs);
			keep = found + 1;
		}
	} else if (before != 0 && FoundTooFew(found, before - 1, sleptNs)) {
		if (found < kNapGathers)
			stop = true;
		next = std::max(napNs / 2, kNapShortestNs);
		most = next;
	} else if (found < kNapFew) {
		if (napNs < (ceiling != 0 ? ceiling : kNapLongestNs)) {
			next = std::min(napNs * 2, kNapLongestNs);
			keep = found + 1;
		}
	} else if (found > kNapMany) {
		if (napNs <= kNapShortestNs)
			stop = true;
		next = std::max(napNs / 2, kNapShortestNs);
	}
	if (stop) {
		StopNapping();
		return;
	}
	if (found >= kNapFew &&
	    header.nap_strikes.load(std::memory_order_relaxed) != 0)
		header.nap_strikes.store(0, std::memory_order_relaxed);
	if (before != keep)
		header.nap_found.store(keep, std::memory_order_relaxed);
	if (keep != 0)
		header.nap_slept_ns.store(
		    uint32(std::clamp<int64>(sleptNs, 1, INT32_MAX)),
		    std::memory_order_relaxed);
	if (ceiling != most)
		header.nap_ceiling.store(most, std::memory_order_relaxed);
	// What the next nap looks at to tell whether the writer went on while
	// this reader took these messages.
	header.nap_last.store(found, std::memory_order_relaxed);
	header.nap_mark.store(uint32(header.count.load(std::memory_order_relaxed)),
	                      std::memory_order_relaxed);
	const int64 endNs = kit_now_ns();
	header.nap_mark_ns.store(uint32(endNs), std::memory_order_relaxed);
	header.nap_span_ns.store(
	    uint32(std::clamp<int64>(endNs - startNs, 1, INT32_MAX)),
	    std::memory_order_relaxed);
	if (next != napNs)
		header.nap_ns.store(next, std::memory_order_relaxed);
}


// A nap sleeps longer than asked, by the timer's slack and the time the
// reader takes to be switched back in, and on a virtual machine that can be
// most of a short nap: a nap of 4 µs asked may sleep 13, and one of 8 µs
// asked 16. So what a nap found is weighed against how long it really
// slept, beside the last nap's messages and sleep. With twice the sleep,
// fewer than one and a half times the messages is too few.
bool PortWatch::FoundTooFew(uint32 found, uint32 lastFound,
                           int64 sleptNs) const {
	const uint64 lastSleptNs =
	    fHeader.nap_slept_ns.load(std::memory_order_relaxed);
	if (lastSleptNs == 0 || lastSleptNs > INT32_MAX)
		return 2 * uint64(found) < 3 * uint64(lastFound);
	const uint64 slept = uint64(std::clamp<int64>(sleptNs, 1, INT32_MAX));
	return 4 * uint64(found) * lastSleptNs < 3 * uint64(lastFound) * slept;
}

bool PortWatch::Drained(int64 nowNs) {
	port_ring_header& header = fHeader;
	const uint32 found = header.nap_last.load(std::memory_order_relaxed);
	if (found < kNapGathers)
		return true;
	const uint32 napNs = NapTime();
	const uint32 spanNs = header.nap_span_ns.load(std::memory_order_relaxed);
	const uint32 tookNs =
	    uint32(nowNs) - header.nap_mark_ns.load(std::memory_order_relaxed);
	const uint32 arrived =
	    uint32(header.count.load(std::memory_order_relaxed)) -
	    header.nap_mark.load(std::memory_order_relaxed);
	header.nap_last.store(0, std::memory_order_relaxed);
	// The reader took longer over what the nap found than it slept: it is
	// what the stream waits for, and every nap holds the stream up.
	if (tookNs > spanNs) {
		StopNapping();
		return false;
	}
	// Nothing came while the reader took long enough for two more at the
	// rate of the last nap, or messages came more than twice as fast as
	// during the nap: the writer waited for this reader during the nap, out
	// of room or buffers. Naps as long gather no more than the writer can
	// hold out.
	if ((arrived == 0 && uint64(tookNs) * found >= 2 * uint64(spanNs)) ||
	    (arrived >= 2 &&
	     uint64(arrived) * spanNs > 2 * uint64(found) * tookNs)) {
		const uint32 shorter = std::max(napNs / 2, kNapShortestNs);
		header.nap_ns.store(shorter, std::memory_order_relaxed);
		header.nap_ceiling.store(shorter, std::memory_order_relaxed);
		header.nap_found.store(0, std::memory_order_relaxed);
	}
	return true;
}

void PortWatch::StopNapping() {
	port_ring_header& header = fHeader;
	const uint32 strikes = header.nap_strikes.load(std::memory_order_relaxed);
	header.nap_holdoff.store(kNapRetry << std::min(strikes, kNapMostStrikes),
	                         std::memory_order_relaxed);
	header.nap_strikes.store(strikes + 1, std::memory_order_relaxed);
	header.nap_ns.store(0, std::memory_order_relaxed);
	header.nap_found.store(0, std::memory_order_relaxed);
	header.nap_ceiling.store(0, std::memory_order_relaxed);
	header.nap_streak.store(0, std::memory_order_relaxed);
}

void PortWatch::WatchedFor(int64 waitedNs) {
	port_ring_header& header = fHeader;
	const uint32 streak = header.nap_streak.load(std::memory_order_relaxed);
	if (waitedNs < kNapAfterNs) {
		if (streak != 0)
			header.nap_streak.store(0, std::memory_order_relaxed);
		return;
	}
	if (NapTime() != 0)
		return;
	if (streak + 1 < kNapStreak) {
		header.nap_streak.store(streak + 1, std::memory_order_relaxed);
		return;
	}
	const uint32 holdoff = header.nap_holdoff.load(std::memory_order_relaxed);
	if (holdoff > 0)
		header.nap_holdoff.store(holdoff - 1, std::memory_order_relaxed);
	else
		header.nap_ns.store(kNapFirstNs, std::memory_order_relaxed);
}
