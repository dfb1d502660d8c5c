// The process's table of the port rings it can reach: its own ports and,
// under the media server, the ports of other processes that it opened. Any
// thread.
//
// An id carries the index of its entry in its low bits and a generation
// above them, so that the id of a deleted port stays invalid when its entry
// is used again. A caller holds a counted reference (port_ref) for as long
// as it touches a ring: removing a port marks it deleted and wakes every
// waiter, and its memory goes when the last reference does, so nothing ever
// touches freed memory. Entries themselves live as long as the process.
#pragma once

#include <atomic>

#include "PortRing.h"

constexpr int kPortIndexBits = 13;
constexpr int32 kMaxPorts = 1 << kPortIndexBits;
constexpr int32 kPortIndexMask = kMaxPorts - 1;
constexpr int32 kMaxPortGeneration = INT32_MAX >> kPortIndexBits;

struct port_table_entry;

// Gives a ring's memory back when its entry's last reference goes.
typedef void (*port_memory_release)(port_table_entry& entry);

struct alignas(64) port_table_entry {
	// kReleasing: the last reference of a deleted ring is giving its memory
	// back; the entry takes a new ring only once that is done (kFree).
	enum : int32 { kFree, kLive, kDying, kReleasing };

	std::atomic<port_id> id{0};
	std::atomic<int32> users{0};
	std::atomic<int32> phase{kFree};
	PortRing ring;
	port_memory_release release = nullptr;
	// The ring was made by this process (not opened from another's).
	bool own = false;
};

// A counted reference to a live port's ring; empty when the id named none.
class port_ref {
public:
	port_ref() = default;
	explicit port_ref(port_table_entry* entry) : fEntry(entry) {}
	port_ref(port_ref&& other) : fEntry(other.fEntry) { other.fEntry = nullptr; }
	port_ref& operator=(port_ref&& other);
	~port_ref();
	port_ref(const port_ref&) = delete;
	port_ref& operator=(const port_ref&) = delete;

	explicit operator bool() const { return fEntry != nullptr; }
	PortRing* operator->() const { return &fEntry->ring; }
	port_table_entry* Entry() const { return fEntry; }

private:
	port_table_entry* fEntry = nullptr;
};

class PortTable {
public:
	// The entry an id would live in, or NULL for an id that names no port.
	port_table_entry* EntryFor(port_id id);

	// Enters a ring made or mapped by this process under `id`. Waits a
	// moment for references to a deleted ring in the same entry to go. False
	// when the entry stays taken.
	bool Install(port_id id, void* memory, size_t bytes, bool shared, bool own,
	             port_memory_release release);
	// A reference to the live port `id`, or an empty one.
	port_ref Acquire(port_id id);
	// Takes the port out: marks its ring deleted (when `markDeleted`), wakes
	// its waiters, and lets its memory go with the last reference. False
	// when `id` names no live port here.
	bool Remove(port_id id, bool markDeleted);

	int32 Count() const { return fCount.load(std::memory_order_relaxed); }

private:
	port_table_entry fEntries[kMaxPorts];
	std::atomic<int32> fCount{0};
};

// Drops one reference of `entry`; the last one of a removed port gives the
// memory back.
void port_table_release(port_table_entry* entry);
