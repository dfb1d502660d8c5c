// The port ring: a bounded queue of fixed slots with a sequence word in
// each, and futex words to wait on, in private or shared memory alike. Any
// thread of any process that maps the ring.
//
// Hand-off: position p lives in slot p % capacity, whose sequence is 2p
// while it is free for p and 2p + 1 while it holds p's message. A writer
// reads `count` (the next position to write), finds the slot free for it,
// claims the position with a compare-and-swap of `count`, copies the
// message in and publishes it by storing 2p + 1. A reader does the same
// with `head` (the next position to read) and a slot holding its message,
// copies it out and frees the slot for the position one lap on by storing
// 2(p + capacity). A slot one lap behind (still full, or still being read)
// means the ring is full; a slot not yet published means it is empty. The
// two sides share, on the fast path, only the slot lines: `count` stays
// with the writers, `head` with the readers, and the words below are only
// read. Messages leave in the order their positions were claimed, so each
// writer's messages stay in its order.
//
// Waiting: a caller that finds the ring full (or empty) reads the futex
// word it will sleep on, counts itself waiting, and looks at the slot once
// more; the other side stores the slot's sequence, then loads the waiter
// count, and bumps the word and wakes one sleeper only when it sees someone
// waiting. Both orders are sequentially consistent, so one of the two
// always sees the other: no wake-up is lost, and a stream with nobody
// waiting costs no read-modify-write of the words and no system call. A
// caller that took a message (or a slot) and sees others still waiting
// passes a wake-up on when there is more for them, since a wake-up may
// have gone to a sleeper that found the next position not yet published.
//
// A writer that dies between its claim and its publish (or a peer that
// wrote `count`) leaves that position unpublished. A reader that finds the
// next position claimed and unpublished for kAbandonedClaim (looked for
// once it was woken by a later message and still found none) skips it: it
// frees the slot for the next lap with a compare-and-swap of its sequence,
// then moves `head` past it, and says so on standard error. A writer
// publishes with a compare-and-swap too, so one that was only that slow
// finds its position skipped and fails its write (it may, in the window
// of one lap, have copied into the slot while the next lap's writer had
// it). Limits, as with any ring a peer can write: a position that a peer
// scribbled over otherwise jams the port. A close that comes while a
// write is under way (after its look at the flags) may let that write land
// after the port's owner drained it, and nobody would ever read it: a
// buffer it names would stay held for good while its sender was told that
// the send went through. So a writer looks at the flags once more after it
// published (a load of a line that changes only on close), and when the
// port was closed meanwhile it takes its message back, unless a reader has
// claimed it, and fails as a write after the close does. A reader of a
// closed port that finds a position claimed but not yet published waits a
// moment (kClaimWait) for it, so such a write is mostly drained anyway.
//
// A reader that finds its port empty may watch it for a short while before
// it sleeps (see the watch policy in PortWatch.cpp), so that a busy stream
// of messages costs no sleep and wake-up per message.

#include "wire/PortRing.h"

#include "wire/KitLocks.h"
#include "wire/PortWatch.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t kHeaderBytes =
    (sizeof(port_ring_header) + kPortRingLine - 1) / kPortRingLine *
    kPortRingLine;
static_assert(sizeof(port_ring_slot) % kPortRingLine == 0);
static_assert(sizeof(port_ring_header) % kPortRingLine == 0);
static_assert(offsetof(port_ring_header, count) % kPortRingLine == 0 &&
              offsetof(port_ring_header, head) % kPortRingLine == 0 &&
              offsetof(port_ring_header, readable) % kPortRingLine == 0 &&
              offsetof(port_ring_header, watch_misses) % kPortRingLine == 0,
              "each side's words on a cache line of their own");
static_assert(std::atomic<uint64>::is_always_lock_free,
              "the ring's positions are shared between processes");

// Claims that find the position moved under them, one after another,
// before the caller gives up for now. Each such miss means another caller
// got a message through, so in honest use a handful suffice; only a peer
// that keeps writing the positions makes a caller run out of them.
constexpr int32 kClaimTries = 256;
// How long a caller that ran out of tries sleeps before it tries again:
// nobody may be there to wake it.
constexpr bigtime_t kBusyNap = 1000;
// How long a caller that asked not to wait, or a reader of a closed port,
// still waits for a claim another caller has made to complete (a writer
// copying in the message it claimed, a reader copying one out): the copy
// of one message, unless its caller died in it.
constexpr bigtime_t kClaimWait = 10000;
// How long a position may stay claimed and unpublished before readers skip
// it: far longer than any live writer takes to copy a message in, on any
// machine that still runs.
constexpr bigtime_t kAbandonedClaim = 500000;

// The longest a caller sleeps on a ring before it looks at the header again
// (and waits on): a ring a peer broke is noticed within it by a caller that
// nothing else wakes.
constexpr bigtime_t kHeaderLook = 1000000;

// How far sequence `a` is past `b`: negative when behind.
inline int64 ahead_of(uint64 a, uint64 b) {
	return static_cast<int64>(a - b);
}

// A slot's size, which a reader may look at before the slot is its own (a
// writer may be filling it for the next lap then). An acquire load, so that
// the look at the slot's sequence that follows it comes after it.
inline uint32 slot_size(port_ring_slot& slot) {
	return std::atomic_ref<uint32>(slot.size).load(std::memory_order_acquire);
}

uint32* futex_word(std::atomic<uint32>* word) {
	static_assert(sizeof(std::atomic<uint32>) == sizeof(uint32));
	return reinterpret_cast<uint32*>(word);
}

// Sleeps while `*word` holds `expected`, until woken or `deadline`. True
// unless the deadline passed.
bool futex_wait(std::atomic<uint32>* word, uint32 expected,
                const wait_deadline& deadline, bool shared) {
	int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
	struct timespec when;
	struct timespec* until = nullptr;
	if (!deadline.forever) {
		when.tv_sec = deadline.at / 1000000;
		when.tv_nsec = (deadline.at % 1000000) * 1000;
		if (deadline.at < 0) {
			when.tv_sec = 0;
			when.tv_nsec = 0;
		}
		until = &when;
	}
	long result = syscall(SYS_futex, futex_word(word), op, expected, until,
	                      nullptr, FUTEX_BITSET_MATCH_ANY);
	return !(result != 0 && errno == ETIMEDOUT);
}

// Sleeps while `*word` holds `expected`, for at most `ns`.
void futex_nap(std::atomic<uint32>* word, uint32 expected, int64 ns,
               bool shared) {
	int op = FUTEX_WAIT | (shared ? 0 : FUTEX_PRIVATE_FLAG);
	struct timespec span;
	span.tv_sec = ns / 1000000000;
	span.tv_nsec = ns % 1000000000;
	syscall(SYS_futex, futex_word(word), op, expected, &span, nullptr, 0);
}

void futex_wake(std::atomic<uint32>* word, int count, bool shared) {
	int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
	syscall(SYS_futex, futex_word(word), op, count, nullptr, nullptr, 0);
}

} // namespace

size_t PortRing::BytesFor(int32 capacity) {
	return kHeaderBytes + sizeof(port_ring_slot) * size_t(capacity);
}

void PortRing::Format(void* memory, int32 capacity, port_id id,
                      const char* name, bool zeroed) {
	memset(memory, 0, kHeaderBytes);
	port_ring_header* header = new (memory) port_ring_header();
	header->capacity = uint32(capacity);
	header->id = id;
	if (name != nullptr)
		strncpy(header->name, name, sizeof(header->name) - 1);
	if (zeroed)
		return;
	auto* slots = reinterpret_cast<port_ring_slot*>(
	    static_cast<char*>(memory) + kHeaderBytes);
	for (int32 i = 0; i < capacity; i++) {
		port_ring_slot* slot = new (&slots[i]) port_ring_slot;
		slot->sequence.store(2 * uint64(i), std::memory_order_relaxed);
		slot->code = 0;
		slot->size = 0;
	}
}

bool PortRing::Attach(void* memory, size_t bytes, bool shared,
                      port_id id) {
	if (memory == nullptr || bytes < BytesFor(1))
		return false;
	fHeader = static_cast<port_ring_header*>(memory);
	fSlots = reinterpret_cast<port_ring_slot*>(static_cast<char*>(memory) +
	                                           kHeaderBytes);
	size_t fits = (bytes - kHeaderBytes) / sizeof(port_ring_slot);
	fCapacity = uint64(std::min<size_t>(
	    {fits, size_t(B_MAX_PORT_CAPACITY),
	     size_t(std::max<uint32>(fHeader->capacity, 1))}));
	fBytes = bytes;
	fShared = shared;
	fID = id >= 0 ? id : fHeader->id;
	std::atomic_ref<uint32>(fBroken).store(0, std::memory_order_relaxed);
	if (fHeader->capacity != fCapacity)
		Break("it claims more slots than its memory holds");
	return true;
}

port_id PortRing::ID() const {
	return fHeader->id;
}

bool PortRing::IsDeleted() const {
	return (fHeader->flags.load(std::memory_order_acquire) & kRingDeleted) != 0;
}

bool PortRing::IsBroken() const {
	return std::atomic_ref<uint32>(const_cast<uint32&>(fBroken))
	           .load(std::memory_order_relaxed) != 0;
}

bool PortRing::Gone() {
	if (IsBroken())
		return true;
	// Before the flags, which garbage may have set too: a ring that makes
	// no sense is told apart from a deleted one.
	if (std::atomic_ref<uint32>(fHeader->capacity)
	        .load(std::memory_order_relaxed) != fCapacity) {
		Break("its capacity is not the one the port was made with");
		return true;
	}
	return IsDeleted();
}

const char* PortRing::Fault(uint64 look[3]) const {
	const uint64 capacity = std::atomic_ref<uint32>(fHeader->capacity)
	                            .load(std::memory_order_relaxed);
	const uint64 head = fHeader->head.load(std::memory_order_seq_cst);
	const uint64 count = fHeader->count.load(std::memory_order_seq_cst);
	const uint64 sequence =
	    SlotAt(head).sequence.load(std::memory_order_seq_cst);
	look[0] = head;
	look[1] = count;
	look[2] = sequence;
	if (capacity != fCapacity)
		return "its capacity is not the one the port was made with";
	// Readers moved on meanwhile: what was read is no one moment's state.
	if (fHeader->head.load(std::memory_order_seq_cst) != head)
		return nullptr;
	// A writer claims a position only once its slot was freed a lap
	// before, and a reader only one that was published: `count` is never
	// behind `head`, nor more than the capacity ahead.
	const int64 queued = ahead_of(count, head);
	if (queued < 0)
		return "its read position is past its write position";
	if (queued > int64(fCapacity))
		return "more messages are queued than it has slots";
	// The slot of the next position to read holds that position's message,
	// or is free for it, or still holds the message a lap back that a
	// reader is copying out, or was given up by a reader that skips it;
	// or it is still zero from a zeroed layout, in the first lap.
	const int64 ahead = ahead_of(sequence, 2 * head + 1);
	const int64 lap = 2 * int64(fCapacity);
	if (ahead == 0 || ahead == -1 || ahead == -lap || ahead == lap - 1 ||
	    (sequence == 0 && head < fCapacity))
		return nullptr;
	return "its next slot is in a state no message passes through";
}

bool PortRing::Damaged() {
	if (IsBroken())
		return true;
	// Two looks that agree: a position that another caller moves meanwhile,
	// or a stale word, is not taken for damage.
	uint64 first[3];
	uint64 second[3];
	const char* why = Fault(first);
	if (why == nullptr || Fault(second) != why ||
	    memcmp(first, second, sizeof(first)) != 0)
		return false;
	Break(why);
	return true;
}

void PortRing::Break(const char* why) {
	if (std::atomic_ref<uint32>(fBroken).exchange(1,
	                                              std::memory_order_seq_cst) !=
	    0)
		return;
	fprintf(stderr,
	        "mediakit: port %" PRId32 ": its ring makes no sense (%s); the "
	        "port is treated as gone\n",
	        fID, why);
	// Waiters in this process look again, and find the port gone.
	WakeAll();
}

void PortRing::WakeAll() {
	fHeader->readable.fetch_add(1, std::memory_order_seq_cst);
	fHeader->writable.fetch_add(1, std::memory_order_seq_cst);
	futex_wake(&fHeader->readable, INT_MAX, fShared);
	futex_wake(&fHeader->writable, INT_MAX, fShared);
}

void PortRing::WakeOne(std::atomic<uint32>& word,
                       const std::atomic<uint32>& waiters) {
	// Loaded after the caller's sequentially consistent store of a slot's
	// sequence: a sleeper that counted itself after this load sees the
	// slot instead.
	if (waiters.load(std::memory_order_seq_cst) == 0)
		return;
	word.fetch_add(1, std::memory_order_seq_cst);
	futex_wake(&word, 1, fShared);
}

void PortRing::Close() {
	fHeader->flags.fetch_or(kRingClosed, std::memory_order_seq_cst);
	WakeAll();
}

void PortRing::MarkDeleted() {
	fHeader->flags.fetch_or(kRingDeleted | kRingClosed,
	                        std::memory_order_seq_cst);
	WakeAll();
}

ssize_t PortRing::Count() const {
	if (IsDeleted() || IsBroken())
		return B_BAD_PORT_ID;
	const uint64 head = fHeader->head.load(std::memory_order_acquire);
	const uint64 count = fHeader->count.load(std::memory_order_acquire);
	return ssize_t(std::clamp<int64>(ahead_of(count, head), 0,
	                                 int64(fCapacity)));
}

bool PortRing::Readable() const {
	const uint64 position = fHeader->head.load(std::memory_order_seq_cst);
	return ahead_of(SlotAt(position).sequence.load(std::memory_order_seq_cst),
	                2 * position + 1) >= 0;
}

bool PortRing::Writable() const {
	const uint64 position = fHeader->count.load(std::memory_order_seq_cst);
	return ahead_of(FreeSequence(SlotAt(position).sequence.load(
	                                 std::memory_order_seq_cst),
	                             position),
	                2 * position) >= 0;
}

PortRing::claim PortRing::TryWrite(int32 code, const void* data, size_t size,
                                   uint64* written) {
	uint64 position = fHeader->count.load(std::memory_order_relaxed);
	for (int32 tries = 0; tries < kClaimTries; tries++) {
		port_ring_slot& slot = SlotAt(position);
		// The slot's reader wrote it last, when it freed it: asked for
		// writing, it comes over once for the look and the message.
		kit_prefetch_for_write(&slot);
		const int64 ahead = ahead_of(
		    FreeSequence(slot.sequence.load(std::memory_order_acquire),
		                 position),
		    2 * position);
		if (ahead < 0) {
			// The slot still holds the message one lap back, or its reader
			// still copies it out, or that lap's writer has yet to publish
			// it. Anything further back is no sound ring's state.
			const int64 lap = 2 * int64(fCapacity);
			if (ahead != -lap && ahead != 1 - lap && Damaged())
				return claim::kBroken;
			return claim::kFull;
		}
		if (ahead > 0) {
			// Another writer claimed the position since `count` was read.
			position = fHeader->count.load(std::memory_order_relaxed);
			continue;
		}
		// On failure `position` holds the current `count`.
		if (!fHeader->count.compare_exchange_weak(position, position + 1,
		                                          std::memory_order_relaxed))
			continue;
		slot.code = code;
		std::atomic_ref<uint32>(slot.size).store(uint32(size),
		                                         std::memory_order_relaxed);
		if (size > 0)
			memcpy(slot.data, data, size);
		// The slot still free for this position, unless readers gave the
		// position up for abandoned meanwhile.
		uint64 free = slot.sequence.load(std::memory_order_relaxed);
		if (FreeSequence(free, position) != 2 * position ||
		    !slot.sequence.compare_exchange_strong(free, 2 * position + 1,
		                                           std::memory_order_seq_cst))
			return claim::kLost;
		*written = position;
		// Readers that nap look at the next slot only when they wake, so
		// it can come over now, while the writer's caller does other work
		// (for a fan-out, the other outputs). A reader that watches spins
		// on that slot, and would only take it back at once.
		if (PortWatch(*fHeader).NapTime() != 0)
			kit_prefetch_for_write(&SlotAt(position + 1));
		return claim::kDone;
	}
	return claim::kBusy;
}

PortRing::claim PortRing::TryRead(int32* code, void* buffer, size_t size,
                                  bool take, size_t* messageSize) {
	uint64 position = fHeader->head.load(std::memory_order_relaxed);
	for (int32 tries = 0; tries < kClaimTries; tries++) {
		port_ring_slot& slot = SlotAt(position);
		const uint64 sequence = slot.sequence.load(std::memory_order_acquire);
		const int64 ahead = ahead_of(sequence, 2 * position + 1);
		if (ahead < 0) {
			// Free for this position, or still holding the message a lap
			// back that its reader copies out, or zero from a zeroed layout:
			// anything else is no sound ring's state.
			if (ahead != -1 && ahead != -2 * int64(fCapacity) &&
			    !(sequence == 0 && position < fCapacity) && Damaged())
				return claim::kBroken;
			return claim::kEmpty;
		}
		if (ahead > 0) {
			// Another reader took the position since `head` was read.
			position = fHeader->head.load(std::memory_order_relaxed);
			continue;
		}
		const size_t bytes =
		    std::min<size_t>(slot_size(slot), B_PORT_MAX_MESSAGE_SIZE);
		if (!take || bytes > size) {
			// Only a look: the size is this message's if the slot still
			// holds it after the look.
			if (slot.sequence.load(std::memory_order_relaxed) != sequence) {
				position = fHeader->head.load(std::memory_order_relaxed);
				continue;
			}
			*messageSize = bytes;
			return take ? claim::kTooBig : claim::kDone;
		}
		// On failure `position` holds the current `head`. Once claimed,
		// the slot is this reader's until it frees it: the size looked at
		// above is the one it copies, within the caller's buffer whatever a
		// peer writes meanwhile.
		if (!fHeader->head.compare_exchange_weak(position, position + 1,
		                                         std::memory_order_relaxed))
			continue;
		if (code != nullptr)
			*code = slot.code;
		if (bytes > 0)
			memcpy(buffer, slot.data, bytes);
		slot.sequence.store(2 * (position + fCapacity),
		                    std::memory_order_seq_cst);
		*messageSize = bytes;
		return claim::kDone;
	}
	return claim::kBusy;
}

void PortRing::Sleep(std::atomic<uint32>& word, std::atomic<uint32>& waiters,
                     bool reader, bool busy, const wait_deadline& deadline) {
	wait_deadline until = deadline;
	// However long the caller would wait, it looks at the header again now
	// and then: a peer that scribbled over it wakes nobody.
	const bigtime_t look = system_time() + (busy ? kBusyNap : kHeaderLook);
	if (until.forever || look < until.at) {
		until.forever = false;
		until.at = look;
	}
	const uint32 seen = word.load(std::memory_order_seq_cst);
	waiters.fetch_add(1, std::memory_order_seq_cst);
	// Counted as waiting before this look: the other side, which stored the
	// slot's sequence before it looked for waiters, bumps `word`, or this
	// look sees the slot.
	if (!(reader ? Readable() : Writable()) &&
	    fHeader->flags.load(std::memory_order_seq_cst) == 0 && !IsBroken())
		futex_wait(&word, seen, until, fShared);
	waiters.fetch_sub(1, std::memory_order_seq_cst);
}

status_t PortRing::Write(int32 code, const void* data, size_t size,
                         wait_deadline deadline) {
	if (size > B_PORT_MAX_MESSAGE_SIZE || (data == nullptr && size > 0))
		return B_BAD_VALUE;
	bool awaited = false;
	for (;;) {
		// Gone first: a writer that finds the ring broken wakes its readers,
		// in whatever process, so that none sleeps on it for good.
		if (Gone() || fHeader->flags.load(std::memory_order_acquire) != 0)
			return B_BAD_PORT_ID;
		uint64 position = 0;
		const claim got = TryWrite(code, data, size, &position);
		if (got == claim::kDone) {
			WakeOne(fHeader->readable, fHeader->waiting_readers);
			// A reader's wake-up may have gone to a writer that found the
			// next slot not yet freed: pass one on while there is room.
			if (fHeader->waiting_writers.load(std::memory_order_relaxed) !=
			        0 &&
			    Writable())
				WakeOne(fHeader->writable, fHeader->waiting_writers);
			// Closed since the look above: the owner may have drained the
			// port before the message landed.
			if (fHeader->flags.load(std::memory_order_seq_cst) != 0 &&
			    TakeBack(position, !deadline.no_claim_wait))
				return B_BAD_PORT_ID;
			return B_OK;
		}
		if (got == claim::kLost)
			return B_TIMED_OUT;
		// What kept this writer out may be a header that makes no sense:
		// such a ring is never waited on.
		if (got == claim::kBroken || (got == claim::kBusy && Damaged()))
			return B_BAD_PORT_ID;
		if (deadline.immediate) {
			// A reader already took the message in the slot and is still
			// copying it out: the room is as good as there. The rest of
			// the header is looked at only when these positions cannot be.
			if (got == claim::kFull && !awaited && !deadline.no_claim_wait) {
				const int64 queued =
				    ahead_of(fHeader->count.load(std::memory_order_acquire),
				             fHeader->head.load(std::memory_order_acquire));
				if ((queued < 0 || queued > int64(fCapacity)) && Damaged())
					return B_BAD_PORT_ID;
				if (queued < int64(fCapacity)) {
					awaited = true;
					AwaitClaim(false);
					continue;
				}
			}
			return B_WOULD_BLOCK;
		}
		deadline.Start();
		if (deadline.Passed())
			return B_TIMED_OUT;
		// A writer about to sleep looks at the whole header first.
		if (got == claim::kFull && Damaged())
			return B_BAD_PORT_ID;
		// After the sleep, one more try before the deadline is looked at:
		// a reader may have made room just as it passed.
		Sleep(fHeader->writable, fHeader->waiting_writers, false,
		      got == claim::kBusy, deadline);
	}
}

bool PortRing::Watch(int64 untilNs, int64 yieldUntilNs,
                     int64* arrivedNs) const {
	// The sequence of the slot this reader takes next: the only shared word
	// it reads while it spins, and the one the writer stores last.
	const uint64 position = fHeader->head.load(std::memory_order_relaxed);
	return PortWatch::Watch(SlotAt(position).sequence, 2 * position + 1,
	                        fHeader->flags, untilNs, yieldUntilNs, arrivedNs);
}

bool PortRing::Nap(int64 napUntilNs) {
	port_ring_header& header = *fHeader;
	PortWatch watch(header);
	PortWatch::AskNapSlack();
	const int64 startNs = kit_now_ns();
	if (!watch.Drained(startNs))
		return false;
	const uint32 seen = header.readable.load(std::memory_order_seq_cst);
	const int64 ns = napUntilNs - startNs;
	const bool slept = ns > 0 && !Readable() &&
	                   header.flags.load(std::memory_order_seq_cst) == 0;
	int64 sleptNs = 0;
	if (slept) {
		futex_nap(&header.readable, seen, ns, fShared);
		sleptNs = kit_now_ns() - startNs;
	}

	const int64 queued =
	    ahead_of(header.count.load(std::memory_order_acquire),
	             header.head.load(std::memory_order_acquire));
	if (!slept)
		watch.NotSlept();
	else
		watch.Napped(uint32(std::clamp<int64>(queued, 0, fCapacity)), startNs,
		             sleptNs);
	return queued > 0 || header.flags.load(std::memory_order_relaxed) != 0;
}

bool PortRing::FoundTooFew(uint32 found, uint32 lastFound,
                           int64 sleptNs) const {
	return PortWatch(*fHeader).FoundTooFew(found, lastFound, sleptNs);
}

bool PortRing::TakeBack(uint64 position, bool wait) {
	const int64 untilNs = kit_now_ns() + kClaimWait * 1000;
	for (;;) {
		uint64 head = fHeader->head.load(std::memory_order_seq_cst);
		const int64 ahead = ahead_of(head, position);
		if (ahead > 0)
			return false;
		if (ahead == 0) {
			// Claimed as a reader claims it, so that of this writer and a
			// reader draining the port exactly one gets the message.
			if (!fHeader->head.compare_exchange_strong(
			        head, position + 1, std::memory_order_seq_cst))
				continue;
			SlotAt(position).sequence.store(2 * (position + fCapacity),
			                                std::memory_order_seq_cst);
			return true;
		}
		// Older messages are still queued: a reader of the closed port
		// may yet take them, and then this one.
		if (!wait || kit_now_ns() >= untilNs)
			return false;
		sched_yield();
	}
}

void PortRing::AwaitClaim(bool reader) const {
	const int64 untilNs = kit_now_ns() + kClaimWait * 1000;
	while (!(reader ? Readable() : Writable()) &&
	       (fHeader->flags.load(std::memory_order_relaxed) & kRingDeleted) ==
	           0 &&
	       kit_now_ns() < untilNs)
		sched_yield();
}

status_t PortRing::WaitReadable(claim why, bool* watched,
                                const wait_deadline& deadline) {
	const uint32 flags = fHeader->flags.load(std::memory_order_acquire);
	if ((flags & kRingDeleted) != 0)
		return B_BAD_PORT_ID;
	// A reader that found the positions moving under every try, or drains
	// a closed port, looks at the whole header first: a ring that makes no
	// sense is never waited on.
	if ((why == claim::kBusy || (flags & kRingClosed) != 0) && Damaged())
		return B_BAD_PORT_ID;
	if (why == claim::kEmpty &&
	    ((flags & kRingClosed) != 0 || deadline.immediate)) {
		// A writer that claimed the next position is still copying its
		// message in: the message is as good as queued, for a caller that
		// asked not to wait and for a reader draining a closed port. A
		// caller that asked not to wait looks at the rest of the header
		// only when these positions cannot be.
		if (!*watched && !deadline.no_claim_wait) {
			const int64 queued =
			    ahead_of(fHeader->count.load(std::memory_order_acquire),
			             fHeader->head.load(std::memory_order_acquire));
			if ((queued < 0 || queued > int64(fCapacity)) && Damaged())
				return B_BAD_PORT_ID;
			if (queued > 0) {
				*watched = true;
				AwaitClaim(true);
				return B_OK;
			}
		}
		if ((flags & kRingClosed) != 0)
			return B_BAD_PORT_ID;
	}
	if (deadline.immediate)
		return B_WOULD_BLOCK;
	if (deadline.Passed())
		return B_TIMED_OUT;

	if (!*watched && why == claim::kEmpty) {
		*watched = true;
		PortWatch watch(*fHeader);
		port_watch_plan plan;
		if (watch.Plan(deadline, &plan)) {
			if (plan.napNs > 0 && Nap(plan.napUntilNs)) {
				watch.Saw(true);
				return B_OK;
			}
			int64 arrivedNs = 0;
			if (Watch(plan.untilNs, plan.yieldUntilNs, &arrivedNs)) {
				const bool message = Readable();
				watch.Saw(message);
				if (message && plan.steers) {
					watch.WatchedFor(arrivedNs - plan.startNs);
					if (arrivedNs != 0)
						watch.Waited(arrivedNs - plan.startNs);
				}
				if (plan.steers)
					watch.Missed(message ? 0 : plan.startNs);
				return B_OK;
			}
		}
	}
	if (why != claim::kBusy && Damaged())
		return B_BAD_PORT_ID;
	// After the sleep the caller tries once more before it looks at the
	// deadline: a writer may have queued a message just as it passed.
	Sleep(fHeader->readable, fHeader->waiting_readers, true,
	      why == claim::kBusy, deadline);
	// The sleep after a watch that saw nothing: the wake-up that brought a
	// message tells how long a watch would have had to wait for it.
	PortWatch watch(*fHeader);
	if (*watched && watch.MissPending())
		watch.Woke(Readable());
	return B_OK;
}

ssize_t PortRing::Read(int32* code, void* buffer, size_t size,
                       wait_deadline deadline) {
	if (buffer == nullptr && size > 0)
		return B_BAD_VALUE;
	bool watched = false;
	int32 emptyLooks = 0;
	for (;;) {
		if (Gone())
			return B_BAD_PORT_ID;
		size_t messageSize = 0;
		const claim got = TryRead(code, buffer, size, true, &messageSize);
		if (got == claim::kBroken)
			return B_BAD_PORT_ID;
		if (got == claim::kDone) {
			WakeOne(fHeader->writable, fHeader->waiting_writers);
			// A writer's wake-up may have gone to a reader that found the
			// next position not yet published: pass one on while there
			// is more to read.
			if (fHeader->waiting_readers.load(std::memory_order_relaxed) !=
			        0 &&
			    Readable())
				WakeOne(fHeader->readable, fHeader->waiting_readers);
			return ssize_t(messageSize);
		}
		if (got == claim::kTooBig) {
			// The message stays queued for a reader with a larger buffer;
			// pass on the wake-up that brought this reader, should another
			// wait.
			WakeOne(fHeader->readable, fHeader->waiting_readers);
			return B_BAD_VALUE;
		}
		const status_t status =
		    AwaitReadable(got, &emptyLooks, &watched, &deadline);
		if (status != B_OK)
			return status;
	}
}

status_t PortRing::AwaitReadable(claim got, int32* emptyLooks,
                                 bool* watched, wait_deadline* deadline) {
	deadline->Start();
	wait_deadline until = *deadline;
	bool shortened = false;
	// Only a reader that was woken and still found the ring empty looks
	// for an abandoned position: the look reads `count`, the writers'
	// line, which an empty ring's every reader should leave to them.
	if (got == claim::kEmpty && ++*emptyLooks >= 2) {
		bigtime_t stuckUntil = 0;
		if (SkipAbandonedClaim(&stuckUntil))
			return B_OK;
		// A position that may be abandoned: this reader looks again
		// when it would be skipped, whatever its own deadline.
		if (stuckUntil != 0 && !deadline->immediate &&
		    (deadline->forever || stuckUntil < deadline->at)) {
			until.forever = false;
			until.at = stuckUntil;
			shortened = true;
		}
	}
	const status_t status = WaitReadable(got, watched, until);
	if (status == B_TIMED_OUT && shortened)
		return B_OK;
	return status;
}

bool PortRing::SkipAbandonedClaim(bigtime_t* stuckUntil) {
	*stuckUntil = 0;
	std::atomic_ref<uint64> stuckPosition(fStuckPosition);
	std::atomic_ref<int64> stuckSince(fStuckSinceNs);
	const uint64 head = fHeader->head.load(std::memory_order_acquire);
	const uint64 count = fHeader->count.load(std::memory_order_acquire);
	port_ring_slot& slot = SlotAt(head);
	uint64 sequence = slot.sequence.load(std::memory_order_acquire);
	// Nothing claimed past `head`, or the slot is not simply waiting for
	// head's message (a reader has it, or a peer's scribbles): nothing to
	// skip.
	if (ahead_of(count, head) <= 0 ||
	    FreeSequence(sequence, head) != 2 * head) {
		stuckSince.store(0, std::memory_order_relaxed);
		return false;
	}
	const int64 now = kit_now_ns();
	const int64 since = stuckSince.load(std::memory_order_relaxed);
	if (since == 0 || stuckPosition.load(std::memory_order_relaxed) != head) {
		stuckPosition.store(head, std::memory_order_relaxed);
		stuckSince.store(now, std::memory_order_relaxed);
		*stuckUntil = now / 1000 + kAbandonedClaim;
		return false;
	}
	if (now - since < kAbandonedClaim * 1000) {
		*stuckUntil = since / 1000 + kAbandonedClaim;
		return false;
	}
	// The slot goes to the next lap first, so that the writer, should it
	// still publish, finds its position given up; then `head` moves on.
	if (!slot.sequence.compare_exchange_strong(
	        sequence, 2 * (head + fCapacity), std::memory_order_seq_cst))
		return true;
	uint64 expected = head;
	fHeader->head.compare_exchange_strong(expected, head + 1,
	                                      std::memory_order_seq_cst);
	stuckSince.store(0, std::memory_order_relaxed);
	fprintf(stderr,
	        "mediakit: port %" PRId32 ": skipped a message that was claimed "
	        "and not written for %lld ms\n",
	        ID(), static_cast<long long>((now - since) / 1000000));
	WakeOne(fHeader->writable, fHeader->waiting_writers);
	return true;
}

ssize_t PortRing::NextSize(wait_deadline deadline) {
	bool watched = false;
	int32 emptyLooks = 0;
	for (;;) {
		if (Gone())
			return B_BAD_PORT_ID;
		size_t messageSize = 0;
		const claim got = TryRead(nullptr, nullptr, 0, false, &messageSize);
		if (got == claim::kBroken)
			return B_BAD_PORT_ID;
		if (got == claim::kDone) {
			// This caller leaves the message queued: should another reader
			// wait, it gets the wake-up instead.
			WakeOne(fHeader->readable, fHeader->waiting_readers);
			return ssize_t(messageSize);
		}
		const status_t status =
		    AwaitReadable(got, &emptyLooks, &watched, &deadline);
		if (status != B_OK)
			return status;
	}
}
