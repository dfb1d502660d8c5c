// The process's table of port rings, with references that cost the message
// path no shared write. Any thread.
//
// A reference is taken by storing the entry into a free hazard slot of the
// calling thread's own and then comparing the id and phase: a caller that
// comes after a removal finds the id gone and backs out again. A thread
// with no free slot counts `users` up instead, and compares the same way.
// A removal clears the id and marks the entry dying. Then it, and whoever
// drops a reference of a dying entry, tries to reclaim: with no counted user
// and no slot of any thread holding the entry, the entry goes from dying to
// releasing, its memory is given back, and it is free for the next ring.
//
// Why nothing touches freed memory. The slot store, the acquirer's loads of
// id and phase after it, the removal's writes of id and phase, the drop's
// clear of the slot and load of the phase after it, and the reclaim's loads
// of users and of the slots are all seq_cst, so they sit in one total order.
// - An acquirer whose id load saw its id made its slot store before the
//   removal cleared the id, so before every scan of a reclaim of that ring:
//   each scan sees the slot, and none gives the memory back while it holds.
// - A drop clears the slot and then loads the phase. A reclaim's scan that
//   comes after the clear sees it empty; one that came before it came after
//   the phase was made dying (a reclaim scans only then), so the drop's
//   load sees dying (or a later phase) and the drop reclaims itself. So
//   once the last reference goes, some reclaim finds none left.
// - `users` stands in for a slot in both arguments for counted references.
// Exactly once: the phase leaves dying only by the compare-and-swap of a
// reclaim, made under the slot list's lock together with its check of the
// phase and its scan, so no entry can be freed, used again and removed
// again between one reclaim's scan and its swap. The ring and the release
// hook are written before Install's release store of the id, which an
// acquirer's load of the id and a reclaimer's load of the phase (after the
// removal's) come after.
//
// Slots: a thread takes a block of them from a process-wide list, under the
// list's lock, when it first needs one, and gives it back at its end for a
// later thread to take. Blocks are never freed, so a reference that outlived
// its thread (moved elsewhere, or held while the thread ended) still keeps
// its slot, and stays visible to every scan, until it is dropped. A thread
// that has ended takes counted references only.

#include "transport/PortTable.h"

#include <mutex>
#include <new>
#include <thread>

#include "OS.h"

namespace {

constexpr auto kOrder = std::memory_order_seq_cst;

// Each slot on a line of its own: its thread writes it on every message.
struct alignas(64) hazard_slot {
	std::atomic<port_table_entry*> entry{nullptr};
};

struct hazard_block {
	hazard_slot slots[kPortHazardSlots];
	// Under the list's lock: every block, and the blocks no thread owns.
	hazard_block* next = nullptr;
	hazard_block* nextFree = nullptr;
};

struct hazard_list {
	std::mutex lock;
	hazard_block* all = nullptr;
	hazard_block* free = nullptr;
};

hazard_list& hazards() {
	// Never destroyed: references may be dropped while the process exits.
	static hazard_list* list = new hazard_list;
	return *list;
}

thread_local hazard_block* tBlock = nullptr;
thread_local bool tEnded = false;

// Gives the thread's block back to the list when the thread ends.
struct block_owner {
	~block_owner() {
		hazard_list& list = hazards();
		std::lock_guard<std::mutex> guard(list.lock);
		tBlock->nextFree = list.free;
		list.free = tBlock;
		tBlock = nullptr;
		tEnded = true;
	}
};

hazard_block* take_block() {
	hazard_list& list = hazards();
	{
		std::lock_guard<std::mutex> guard(list.lock);
		if (list.free != nullptr) {
			tBlock = list.free;
			list.free = tBlock->nextFree;
			tBlock->nextFree = nullptr;
		} else {
			tBlock = new (std::nothrow) hazard_block;
			if (tBlock == nullptr)
				return nullptr;
			tBlock->next = list.all;
			list.all = tBlock;
		}
	}
	static thread_local block_owner owner;
	(void)owner;
	return tBlock;
}

// A slot of this thread's that holds nothing, or NULL when all are taken
// (or the thread has no block). Only this thread fills its slots, so one
// that is empty now stays empty until this thread fills it.
std::atomic<port_table_entry*>* free_slot() {
	hazard_block* block = tBlock;
	if (block == nullptr) {
		if (tEnded)
			return nullptr;
		block = take_block();
		if (block == nullptr)
			return nullptr;
	}
	for (hazard_slot& slot : block->slots) {
		if (slot.entry.load(std::memory_order_relaxed) == nullptr)
			return &slot.entry;
	}
	return nullptr;
}

// Gives a dying entry's memory back and frees the entry, when no reference
// to it is left.
void reclaim(port_table_entry* entry) {
	hazard_list& list = hazards();
	{
		std::lock_guard<std::mutex> guard(list.lock);
		if (entry->phase.load(kOrder) != port_table_entry::kDying ||
		    entry->users.load(kOrder) != 0)
			return;
		for (hazard_block* block = list.all; block != nullptr;
		     block = block->next) {
			for (hazard_slot& slot : block->slots) {
				if (slot.entry.load(kOrder) == entry)
					return;
			}
		}
		int32 dying = port_table_entry::kDying;
		if (!entry->phase.compare_exchange_strong(
		        dying, port_table_entry::kReleasing, kOrder))
			return;
	}
	// The entry is free for the next ring only afterwards: else a ring
	// installed meanwhile would have its memory released in its stead.
	port_memory_release release = entry->release;
	entry->release = nullptr;
	if (release != nullptr)
		release(*entry);
	entry->phase.store(port_table_entry::kFree, std::memory_order_release);
}

} // namespace

port_ref& port_ref::operator=(port_ref&& other) noexcept {
	if (this != &other) {
		Reset();
		fEntry = other.fEntry;
		fSlot = other.fSlot;
		other.fEntry = nullptr;
		other.fSlot = nullptr;
	}
	return *this;
}

void port_ref::Reset() {
	port_table_entry* entry = fEntry;
	if (entry == nullptr)
		return;
	fEntry = nullptr;
	if (fSlot != nullptr) {
		fSlot->store(nullptr, kOrder);
		fSlot = nullptr;
	} else {
		entry->users.fetch_sub(1, kOrder);
	}
	if (entry->phase.load(kOrder) == port_table_entry::kDying)
		reclaim(entry);
}

int32 port_table_slots_in_use() {
	hazard_list& list = hazards();
	std::lock_guard<std::mutex> guard(list.lock);
	int32 used = 0;
	for (hazard_block* block = list.all; block != nullptr;
	     block = block->next) {
		for (hazard_slot& slot : block->slots) {
			if (slot.entry.load(kOrder) != nullptr)
				used++;
		}
	}
	return used;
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
	entry->ring.Attach(memory, bytes, shared, id);
	entry->release = release;
	entry->own = own;
	entry->id.store(id, kOrder);
	fCount.fetch_add(1, std::memory_order_relaxed);
	return true;
}

port_ref PortTable::Acquire(port_id id) {
	port_table_entry* entry = EntryFor(id);
	if (entry == nullptr)
		return port_ref();
	std::atomic<port_table_entry*>* slot = free_slot();
	if (slot != nullptr)
		slot->store(entry, kOrder);
	else
		entry->users.fetch_add(1, kOrder);
	port_ref ref(entry, slot);
	// Backing out of a port that went meanwhile is dropping the reference.
	if (entry->id.load(kOrder) != id ||
	    entry->phase.load(kOrder) != port_table_entry::kLive)
		return port_ref();
	return ref;
}

bool PortTable::Remove(port_id id, bool markDeleted) {
	port_table_entry* entry = EntryFor(id);
	if (entry == nullptr)
		return false;
	port_id expected = id;
	if (!entry->id.compare_exchange_strong(expected, 0, kOrder))
		return false;
	// Still live: no reclaim gives the memory back before the phase says
	// dying.
	if (markDeleted)
		entry->ring.MarkDeleted();
	entry->phase.store(port_table_entry::kDying, kOrder);
	fCount.fetch_sub(1, std::memory_order_relaxed);
	reclaim(entry);
	return true;
}
