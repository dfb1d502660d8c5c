// A port's ring: a header followed by fixed-size slots, all in one block of
// memory that is either private to the process or shared between processes
// (a mapping of a memfd). Every word that callers share is a std::atomic, so
// one code serves both kinds of memory; the words that callers sleep on are
// 32-bit and double as futex words. Any thread of any process that maps the
// ring may call any member.
//
// The ring is a bounded queue with a sequence word in every slot: a writer
// claims the next position on `count` and publishes the slot by storing its
// sequence, a reader claims the oldest position on `head` and frees the
// slot by storing its sequence again. The header keeps apart, each on a
// cache line of its own, what each side writes on every message (`count`,
// `head`), what only waiters write (the futex words and waiter counts), what
// changes only on close or delete, and how the readers' watches went, so
// that a message handed to a reader that watches its port moves about one
// slot line each way.
//
// The ring's state may have been written by another process, which may be
// confused or hostile: every position read from it is reduced modulo the
// capacity this process knows, every size is clamped, every retry is
// counted, and no caller waits longer than its own deadline for anything a
// peer controls. A ring whose header says what no sound ring can (positions
// further apart than the ring holds, a read position past the write
// position, another capacity, a slot in a state no lap passes through) is
// marked broken in this process: every call then returns B_BAD_PORT_ID at
// once, as for a deleted port. The worst a peer that can write the ring
// does is fill, jam or break that one port.
#pragma once

#include <atomic>
#include <cstddef>

#include "OS.h"
#include "wire/WaitDeadline.h"

// The ring's memory starts on a cache line (the transports allocate it so);
// the header and every slot are laid out in whole lines by explicit padding
// rather than alignas, so that the types ask no more alignment of the
// memory than its 64-bit words do.
constexpr size_t kPortRingLine = 64;

struct port_ring_header {
	// Written when the ring is laid out, and on close and delete only.
	// kRingClosed, kRingDeleted.
	std::atomic<uint32> flags;
	uint32 capacity;
	int32 id;
	char name[B_OS_NAME_LENGTH];
	unsigned char reserved0[kPortRingLine - 12 - B_OS_NAME_LENGTH];

	// Positions count messages since the ring was laid out; position p
	// lives in slot p % capacity. `count`: the next position a writer
	// claims, so the number of messages ever queued (claimed). Writers
	// write it, on every message.
	std::atomic<uint64> count;
	unsigned char reserved1[kPortRingLine - 8];
	// `head`: the next position a reader claims, the oldest queued
	// message. Readers write it, on every message.
	std::atomic<uint64> head;
	unsigned char reserved2[kPortRingLine - 8];

	// Futex words: bumped on a write (readable) and a read (writable) that
	// finds someone waiting, and on close and delete. Written only by
	// callers that wait and by those that wake them; the fast path only
	// reads the waiter counts.
	std::atomic<uint32> readable;
	std::atomic<uint32> writable;
	std::atomic<uint32> waiting_readers;
	std::atomic<uint32> waiting_writers;
	unsigned char reserved3[kPortRingLine - 16];

	// How the readers' last watches went (see the watch policy in
	// PortWatch.cpp): watches in a row that saw no message, and waits
	// counted for the occasional probe; how long readers nap before they
	// look (0: they watch), how many messages the nap before a doubling
	// found (plus one; 0: none), the longest nap the writer keeps up with
	// (0: not found yet), long waits to go before a nap is tried again,
	// naps in a row that gave up napping; from the end of the last nap,
	// the messages it found, the write position, the clock's low 32 bits
	// and how long it slept; watches in a row that waited long; and how
	// long the nap before a doubling really slept, ns; and, of the recent
	// waits for a message that took longer than a spin, how many ended
	// within a millisecond and how many later (halved now and then,
	// so that they follow the stream). They only steer how readers wait,
	// and are stored only when they change or at a nap.
	std::atomic<uint32> watch_misses;
	std::atomic<uint32> watch_waits;
	std::atomic<uint32> nap_ns;
	std::atomic<uint32> nap_found;
	std::atomic<uint32> nap_ceiling;
	std::atomic<uint32> nap_holdoff;
	std::atomic<uint32> nap_strikes;
	std::atomic<uint32> nap_last;
	std::atomic<uint32> nap_mark;
	std::atomic<uint32> nap_mark_ns;
	std::atomic<uint32> nap_span_ns;
	std::atomic<uint32> nap_streak;
	std::atomic<uint32> nap_slept_ns;
	std::atomic<uint32> gaps_near;
	std::atomic<uint32> gaps_far;
	unsigned char reserved4[kPortRingLine - 60];
};

struct port_ring_slot {
	// 2p while the slot is free for position p, 2p + 1 while it holds the
	// message of position p. A reader that watches the port spins on this
	// word of the slot it reads next.
	std::atomic<uint64> sequence;
	int32 code;
	uint32 size;
	alignas(16) unsigned char data[B_PORT_MAX_MESSAGE_SIZE];
	unsigned char reserved[(kPortRingLine -
	                        (16 + B_PORT_MAX_MESSAGE_SIZE) % kPortRingLine) %
	                       kPortRingLine];
};

class PortRing {
public:
	enum : uint32 {
		kRingClosed = 0x1,
		kRingDeleted = 0x2,
	};

	// Bytes a ring of `capacity` slots takes.
	static size_t BytesFor(int32 capacity);
	// Lays a fresh, empty ring out in `memory` (BytesFor(capacity) bytes,
	// aligned to 64). `zeroed`: the slots' memory is known to be all zero
	// (a fresh memfd), and is left untouched: a slot whose sequence is 0
	// counts as free for its first lap, so that a shared ring's pages are
	// made only when messages use them.
	static void Format(void* memory, int32 capacity, port_id id,
	                   const char* name, bool zeroed = false);

	PortRing() = default;
	// Views the ring in `memory`, `bytes` long. The capacity is what fits in
	// `bytes`, at most the one the header claims. `shared`: the memory is
	// shared between processes (futex calls then go without the private
	// flag). `id`: the port's id as its transport knows it, for lines about
	// the ring (the header's when negative). False when the memory cannot
	// hold a ring.
	bool Attach(void* memory, size_t bytes, bool shared, port_id id = -1);

	// As write_port_etc: B_OK, B_BAD_PORT_ID (closed or deleted), B_BAD_VALUE,
	// B_WOULD_BLOCK, B_TIMED_OUT.
	status_t Write(int32 code, const void* data, size_t size,
	               wait_deadline deadline);
	// As read_port_etc: the message's size, B_BAD_PORT_ID (deleted, or
	// closed and empty), B_BAD_VALUE (buffer too small; the message stays),
	// B_WOULD_BLOCK, B_TIMED_OUT.
	ssize_t Read(int32* code, void* buffer, size_t size,
	             wait_deadline deadline);
	// As port_buffer_size_etc.
	ssize_t NextSize(wait_deadline deadline);
	// Number of queued messages, or B_BAD_PORT_ID once deleted or broken.
	ssize_t Count() const;
	// Whether this process found the ring's header inconsistent: the port
	// is then treated as gone.
	bool IsBroken() const;

	// No more writes; readers drain what is queued. Wakes every waiter.
	void Close();
	// Every caller, waiting or new, gets B_BAD_PORT_ID. Wakes every waiter.
	void MarkDeleted();
	bool IsDeleted() const;

	// For a writer whose message at `position` was published after the port
	// was closed: takes the message back when no reader has claimed it,
	// waiting a moment (kClaimWait) while older messages are still queued
	// before it, unless not to `wait`. True when it was taken back (never to
	// be read); false when a reader has it, or older ones stayed queued.
	bool TakeBack(uint64 position, bool wait = true);

	port_id ID() const;
	void* Memory() const { return fHeader; }
	size_t Bytes() const { return fBytes; }

private:
	// Tests take single steps of the watch policy.
	friend struct port_ring_probe;

	// What one attempt to claim a position came to. kLost: a writer that
	// took so long between its claim and its publish that the readers
	// skipped its position.
	// kBroken: the ring's header makes no sense (see Damaged).
	enum class claim { kDone, kFull, kEmpty, kTooBig, kBusy, kLost, kBroken };

	port_ring_slot& SlotAt(uint64 position) const {
		return fSlots[position % fCapacity];
	}
	// The sequence a writer compares with 2 * position: a slot still zero
	// from a zeroed Format is free for its first lap.
	uint64 FreeSequence(uint64 sequence, uint64 position) const {
		return sequence == 0 && position < fCapacity ? 2 * position
		                                             : sequence;
	}
	// Queues one message if a slot is free, at `*written`. kDone, kFull, or
	// kBusy when the position kept moving (many writers, or a peer's
	// scribbles) for every retry.
	claim TryWrite(int32 code, const void* data, size_t size, uint64* written);
	// Takes the oldest message into `buffer` if it fits (`take`), or only
	// looks at its size. kDone with `*messageSize`, kEmpty, kTooBig, or
	// kBusy as for TryWrite.
	claim TryRead(int32* code, void* buffer, size_t size, bool take,
	              size_t* messageSize);
	// Whether the slot of the next position of either side is ready for it:
	// a message to read, or room to write.
	bool Readable() const;
	bool Writable() const;
	// Sleeps on `word` until the other side bumps it, the ring is closed or
	// deleted, or `deadline`; only a short while when `busy` (the positions
	// moved under every retry: nobody may be there to wake this caller).
	// Counts itself in `waiters` and looks once more before it sleeps, so no
	// wake-up is lost.
	void Sleep(std::atomic<uint32>& word, std::atomic<uint32>& waiters,
	           bool reader, bool busy, const wait_deadline& deadline);
	// Yields the processor until the next position of either side is ready
	// (another caller's claim on it completed), for at most a moment.
	void AwaitClaim(bool reader) const;
	// Wakes one sleeper on `word` when `waiters` counts any.
	void WakeOne(std::atomic<uint32>& word, const std::atomic<uint32>& waiters);
	// Waits for a message to be queued (see Read): B_OK when one may be,
	// or what to return. `watched` is set once the reader watched (or
	// waited for a claim to complete): once per call.
	status_t WaitReadable(claim why, bool* watched,
	                      const wait_deadline& deadline);
	// Watches the ring until a message comes or the ring is closed or
	// deleted (see PortWatch::Watch).
	bool Watch(int64 untilNs, int64 yieldUntilNs, int64* arrivedNs) const;
	// Sleeps, without counting itself as a waiter, until `napUntilNs` or a
	// close, then steers the port's next nap by how many messages came
	// meanwhile (see PortWatch). True when one is there.
	bool Nap(int64 napUntilNs);
	// As PortWatch::FoundTooFew, over this ring's watch record.
	bool FoundTooFew(uint32 found, uint32 lastFound, int64 sleptNs) const;
	void WakeAll();
	// Deleted, or broken (checked on the header's first line only, which
	// every call reads anyway): what makes every call return
	// B_BAD_PORT_ID.
	bool Gone();
	// Looks at the whole header, for a caller that found something odd or
	// is about to wait: true, with the ring marked broken, a line on
	// standard error the first time and every waiter woken, when the
	// positions or the next slot to read are in a state no sound ring is
	// in, on two looks in a row.
	bool Damaged();
	// What is wrong with the header, on one look; NULL when nothing is.
	// `*look`: the words looked at, so that two looks can be compared.
	const char* Fault(uint64 look[3]) const;
	// Marks the ring broken, with `why` on standard error the first time.
	void Break(const char* why);
	// A reader that found the ring empty again after a wait: when a writer
	// claimed the next position and has not published it for
	// kAbandonedClaim (it died between the two, or a peer wrote `count`),
	// the position is skipped,
	// with a line on standard error, and true returned (look again). Else,
	// for a position that is only late so far, `*stuckUntil` gets the
	// system_time() at which it will be skipped, 0 when none is pending.
	bool SkipAbandonedClaim(bigtime_t* stuckUntil);
	// The wait of Read and NextSize after a look that found no message
	// (`got`): skips an abandoned position once the reader was woken to an
	// empty ring twice (`*emptyLooks`), else waits as WaitReadable does,
	// no longer than until such a position is due to be skipped. B_OK when
	// the reader should look again, or what to return.
	status_t AwaitReadable(claim got, int32* emptyLooks, bool* watched,
	                       wait_deadline* deadline);

	port_ring_header* fHeader = nullptr;
	port_ring_slot* fSlots = nullptr;
	uint64 fCapacity = 0;
	size_t fBytes = 0;
	bool fShared = false;
	// The id the ring had when it was attached, for lines about it.
	port_id fID = -1;
	// Nonzero once the ring was found broken; never cleared. Read and
	// written with std::atomic_ref.
	uint32 fBroken = 0;
	// This process's readers' view of an unpublished position: which one,
	// and since when (kit_now_ns; 0: none). Read and written with
	// std::atomic_ref, relaxed: they only steer when to skip.
	uint64 fStuckPosition = 0;
	int64 fStuckSinceNs = 0;
};
