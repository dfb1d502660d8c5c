// The process's table of port rings, with counted references. Any thread.
//
// A reference is taken by counting `users` up and then comparing the id:
// a caller that comes after a removal finds the id gone and counts itself
// out again. A removal clears the id, marks the entry dying and drops a
// reference of its own; whoever drops the last reference of a dying entry
// moves it to free and gives the memory back, exactly once.

#include "PortTable.h"

#include <thread>

#include "OS.h"

port_ref& port_ref::operator=(port_ref&& other) {
	if (this != &other) {
		if (fEntry != nullptr)
			port_table_release(fEntry);
		fEntry = other.fEntry;
		other.fEntry = nullptr;
	}
	return *this;
}

port_ref::~port_ref() {
	if (fEntry != nullptr)
		port_table_release(fEntry);
}

void port_table_release(port_table_entry* entry) {
	if (entry->users.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	// One caller releases the memory, and the entry is free for the next
	// ring only afterwards: else a ring installed meanwhile would have its
	// memory released in its stead.
	int32 dying = port_table_entry::kDying;
	if (entry->phase.compare_exchange_strong(
	        dying, port_table_entry::kReleasing, std::memory_order_acq_rel)) {
		port_memory_release release = entry->release;
		entry->release = nullptr;
		if (release != nullptr)
			release(*entry);
		entry->phase.store(port_table_entry::kFree, std::memory_order_release);
	}
}

port_table_entry* PortTable::EntryFor(port_id id) {
	if (id <= 0)
		return nullptr;
	return &fEntries[id & kPortIndexMask];
}

bool PortTable::Install(port_id id, void* memory, size_t bytes, bool shared,
                        bool own, port_memory_release release) {
	port_table_entry* entry = EntryFor(id);
	if (entry == nullptr)
		return false;
	// An entry still held by a deleted ring of an earlier generation is
	// freed once its last caller leaves; those were all woken already.
	const bigtime_t until = system_time() + 1000000;
	for (;;) {
		int32 expected = port_table_entry::kFree;
		if (entry->phase.compare_exchange_strong(
		        expected, port_table_entry::kLive, std::memory_order_acq_rel))
			break;
		if (expected == port_table_entry::kLive) {
			port_id old = entry->id.load(std::memory_order_acquire);
			port_ref stale = Acquire(old);
			if (stale && (stale->IsDeleted() || old == id)) {
				stale = port_ref();
				Remove(old, false);
				continue;
			}
		}
		if (system_time() >= until)
			return false;
		std::this_thread::yield();
	}
	entry->ring.Attach(memory, bytes, shared);
	entry->release = release;
	entry->own = own;
	// One reference for the table itself, dropped by Remove.
	entry->users.fetch_add(1, std::memory_order_acq_rel);
	entry->id.store(id, std::memory_order_release);
	fCount.fetch_add(1, std::memory_order_relaxed);
	return true;
}

port_ref PortTable::Acquire(port_id id) {
	port_table_entry* entry = EntryFor(id);
	if (entry == nullptr)
		return port_ref();
	entry->users.fetch_add(1, std::memory_order_acq_rel);
	if (entry->id.load(std::memory_order_acquire) != id ||
	    entry->phase.load(std::memory_order_acquire) !=
	        port_table_entry::kLive) {
		port_table_release(entry);
		return port_ref();
	}
	return port_ref(entry);
}

bool PortTable::Remove(port_id id, bool markDeleted) {
	port_table_entry* entry = EntryFor(id);
	if (entry == nullptr)
		return false;
	port_id expected = id;
	if (!entry->id.compare_exchange_strong(expected, 0,
	                                       std::memory_order_acq_rel))
		return false;
	if (markDeleted)
		entry->ring.MarkDeleted();
	entry->phase.store(port_table_entry::kDying, std::memory_order_release);
	fCount.fetch_sub(1, std::memory_order_relaxed);
	// The table's own reference.
	port_table_release(entry);
	return true;
}
