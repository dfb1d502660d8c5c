// The process's table of the port rings it can reach: its own ports and,
// under the media server, the ports of other processes that it opened. Any
// thread.
//
// An id carries the index of its entry in its low bits and a generation
// above them, so that the id of a deleted port stays invalid when its entry
// is used again. A caller holds a reference (port_ref) for as long as it
// touches a ring: removing a port marks it deleted and wakes every waiter,
// and its memory goes when the last reference does, so nothing ever touches
// freed memory. Entries themselves live as long as the process.
//
// A reference costs no write that another thread shares: it is a pointer to
// the entry in one of the calling thread's own hazard slots, which whoever
// would give a removed ring's memory back scans first. A thread that holds
// more references at once than it has slots counts the rest in the entry's
// `users`, which sits on a line of its own.
#pragma once

#include <atomic>

#include "wire/PortRing.h"
#include "wire/ServerProtocol.h"

// References a thread holds at once without touching shared counters.
constexpr int kPortHazardSlots = 4;

struct port_table_entry;

// Gives a ring's memory back when its entry's last reference goes.
typedef void (*port_memory_release)(port_table_entry& entry);

struct alignas(64) port_table_entry {
	// kReleasing: the last reference of a deleted ring is giving its memory
	// back; the entry takes a new ring only once that is done (kFree).
	enum : int32 { kFree, kLive, kDying, kReleasing };

	// Read on every message, written only when a ring comes or goes.
	std::atomic<port_id> id{0};
	std::atomic<int32> phase{kFree};
	PortRing ring;
	port_memory_release release = nullptr;
	// The ring was made by this process (not opened from another's).
	bool own = false;
	// References of threads whose hazard slots were all taken.
	alignas(64) std::atomic<int32> users{0};
};

// A reference to a live port's ring; empty when the id named none. Meant for
// one scope of one thread. Moved elsewhere, or still held when its thread
// ends, it keeps its slot, and the ring's memory, until it is dropped.
class port_ref {
public:
	port_ref() = default;
	port_ref(port_ref&& other) noexcept
	    : fEntry(other.fEntry), fSlot(other.fSlot) {
		other.fEntry = nullptr;
		other.fSlot = nullptr;
	}
	port_ref& operator=(port_ref&& other) noexcept;
	~port_ref() { Reset(); }
	port_ref(const port_ref&) = delete;
	port_ref& operator=(const port_ref&) = delete;

	explicit operator bool() const { return fEntry != nullptr; }
	PortRing* operator->() const { return &fEntry->ring; }
	port_table_entry* Entry() const { return fEntry; }

private:
	friend class PortTable;
	// `slot`: the hazard slot that holds `entry`, or NULL for a reference
	// counted in `entry->users`.
	port_ref(port_table_entry* entry, std::atomic<port_table_entry*>* slot)
	    : fEntry(entry), fSlot(slot) {}
	void Reset();

	port_table_entry* fEntry = nullptr;
	std::atomic<port_table_entry*>* fSlot = nullptr;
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

// Hazard slots of every thread that now hold a reference (for tests: zero
// once every reference is dropped).
int32 port_table_slots_in_use();
