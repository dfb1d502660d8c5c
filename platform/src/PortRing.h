// A port's ring: a header of 32-bit words followed by fixed-size slots, all
// in one block of memory that is either private to the process or shared
// between processes (a mapping of a memfd). Every word that callers share is
// a std::atomic<uint32> that doubles as a futex word, so one code serves both
// kinds of memory. Any thread of any process that maps the ring may call
// any member.
//
// The ring's state may have been written by another process, which may be
// confused or hostile: every index read from it is reduced modulo the
// capacity this process knows, every count and size is clamped, and no
// caller waits longer than its own deadline for anything a peer controls.
// The worst a peer that can write the ring does is fill or jam that one
// port.
#pragma once

#include <atomic>
#include <cstddef>

#include "OS.h"

// When a wait ends: never, at once (a zero timeout), or at a system_time().
struct wait_deadline {
	bool forever = false;
	bool immediate = false;
	bigtime_t at = 0;
};

// The deadline that the flags and timeout of a *_etc call stand for.
wait_deadline make_deadline(uint32 flags, bigtime_t timeout);

struct port_ring_header {
	// 0 free, 1 held, 2 held while others wait for it.
	std::atomic<uint32> lock;
	// kRingClosed, kRingDeleted.
	std::atomic<uint32> flags;
	// Oldest queued slot, and the number queued. Written under the lock;
	// a watching reader also reads `count` without it.
	std::atomic<uint32> head;
	std::atomic<uint32> count;
	// Futex words: bumped on every write (readable) and every read
	// (writable), and on close and delete.
	std::atomic<uint32> readable;
	std::atomic<uint32> writable;
	std::atomic<uint32> waiting_readers;
	std::atomic<uint32> waiting_writers;
	// How the readers' last watches went (see the watch policy in
	// PortRing.cpp): watches in a row that saw no message, and waits
	// counted for the occasional probe. They only steer how readers wait.
	std::atomic<uint32> watch_misses;
	std::atomic<uint32> watch_waits;
	uint32 capacity;
	int32 id;
	uint32 reserved[4];
	char name[B_OS_NAME_LENGTH];
};

struct port_ring_slot {
	int32 code;
	uint32 size;
	alignas(16) unsigned char data[B_PORT_MAX_MESSAGE_SIZE];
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
	// aligned to 64).
	static void Format(void* memory, int32 capacity, port_id id,
	                   const char* name);

	PortRing() = default;
	// Views the ring in `memory`, `bytes` long. The capacity is what fits in
	// `bytes`, at most the one the header claims. `shared`: the memory is
	// shared between processes (futex calls then go without the private
	// flag). False when the memory cannot hold a ring.
	bool Attach(void* memory, size_t bytes, bool shared);

	// As write_port_etc: B_OK, B_BAD_PORT_ID (closed or deleted), B_BAD_VALUE,
	// B_WOULD_BLOCK, B_TIMED_OUT.
	status_t Write(int32 code, const void* data, size_t size,
	               const wait_deadline& deadline);
	// As read_port_etc: the message's size, B_BAD_PORT_ID (deleted, or
	// closed and empty), B_BAD_VALUE (buffer too small; the message stays),
	// B_WOULD_BLOCK, B_TIMED_OUT.
	ssize_t Read(int32* code, void* buffer, size_t size,
	             const wait_deadline& deadline);
	// As port_buffer_size_etc.
	ssize_t NextSize(const wait_deadline& deadline);
	// Number of queued messages, or B_BAD_PORT_ID once deleted.
	ssize_t Count() const;

	// No more writes; readers drain what is queued. Wakes every waiter.
	void Close();
	// Every caller, waiting or new, gets B_BAD_PORT_ID. Wakes every waiter.
	void MarkDeleted();
	bool IsDeleted() const;

	port_id ID() const;
	void* Memory() const { return fHeader; }
	size_t Bytes() const { return fBytes; }

private:
	// Takes the ring's lock, waiting at most until `deadline`.
	bool Lock(const wait_deadline& deadline);
	void Unlock();
	uint32 QueuedLocked() const;
	// Waits for a message to be queued, with the lock held on entry and on
	// a B_OK return (a queued message), released otherwise.
	status_t WaitReadable(const wait_deadline& deadline);
	// Watches the ring without the lock until a message comes, the ring is
	// closed or deleted, or `untilNs`, if a processor is free to spin on;
	// else yields the processor between looks until then or `yieldUntilNs`.
	// False when it did not watch at all.
	bool Watch(int64 untilNs, int64 yieldUntilNs) const;
	void WakeAll();

	port_ring_header* fHeader = nullptr;
	port_ring_slot* fSlots = nullptr;
	uint32 fCapacity = 0;
	size_t fBytes = 0;
	bool fShared = false;
};
