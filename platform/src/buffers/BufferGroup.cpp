// BBufferGroup, its shared core, and the process-wide tables of buffers and
// groups, which also know the port each buffer was last sent to and the node
// each handed-over group belongs to. RequestBuffer and Recycle run on any
// thread; the group's owner deletes it.
//
// Locks: the buffer table's lock may be held while a core's lock is taken,
// never the other way round. A core is freed only once no id of its buffers
// is left in the table, so a lookup, which holds the table's lock (its own
// thread's shard of it), never reaches freed memory. Whether a buffer is
// held and where it was sent are atomics of the buffer: a send and an
// arrival take no lock but the table's shard, and only requests and
// recycles take the group's lock.

#include "BufferGroup.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "buffers/BufferGroupCore.h"
#include "KitPrivate.h"
#include "KitStats.h"
#include "transport/KitTransport.h"
#include "OS.h"
#include "wire/WaitDeadline.h"

namespace {

// Every buffer starts on a boundary of this many bytes.
constexpr size_t kBufferAlignment = 64;
std::atomic<int32> sGroupCount{0};
std::atomic<int32> sBufferCount{0};
std::atomic<int64> sRefusedReturns{0};

struct buffer_table {
	kit_sharded_lock lock;
	std::unordered_map<media_buffer_id, BBuffer*> buffers;
};

struct group_entry {
	BBufferGroup* group;
	// The control port of the node a consumer handed the group to, which
	// deletes it; 0 while the group is its maker's.
	port_id owner;
};

struct group_table {
	std::mutex lock;
	std::unordered_map<int32, group_entry> groups;
};

// Never destroyed: buffers may still be recycled while the process exits.
buffer_table& buffer_ids() {
	static buffer_table* sTable = new buffer_table;
	return *sTable;
}

group_table& groups() {
	static group_table* sTable = new group_table;
	return *sTable;
}

void unregister_buffers(const media_buffer_id* ids, int32 count) {
	buffer_table& table = buffer_ids();
	std::unique_lock<kit_sharded_lock> guard(table.lock);
	for (int32 i = 0; i < count; i++)
		table.buffers.erase(ids[i]);
}

} // namespace

buffer_group_core* buffer_group_core::Create(size_t size, int32 count,
                                             status_t* outStatus) {
	*outStatus = B_NO_MEMORY;
	size_t stride =
	    (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
	if (stride < size || stride > SIZE_MAX / static_cast<size_t>(count))
		return nullptr;

	buffer_group_core* core = new (std::nothrow) buffer_group_core;
	if (core == nullptr)
		return nullptr;
	core->free_stack = count <= buffer_group_core::kInlineFree
	                       ? core->free_inline
	                       : new (std::nothrow) int32[count];
	core->taken_stack = new (std::nothrow) int32[count];
	if (core->free_stack == nullptr || core->taken_stack == nullptr) {
		Free(core);
		return nullptr;
	}
	// The memory and the ids come from the process's transport: private
	// memory, or an area other processes can map.
	status_t made = B_NO_MEMORY;
	core->area = kit_current_transport().MakeGroupMemory(size, count, &made);
	if (core->area == nullptr) {
		*outStatus = made;
		Free(core);
		return nullptr;
	}
	if (!core->MakeBuffers(count, size, core->area->data, core->area->stride,
	                       core->area->first_id)) {
		Free(core);
		return nullptr;
	}
	// Handed out from the top: buffer 0 first.
	for (int32 i = 0; i < count; i++)
		core->free_stack[i] = count - 1 - i;
	core->free_top = count;

	try {
		buffer_table& table = buffer_ids();
		std::unique_lock<kit_sharded_lock> guard(table.lock);
		for (int32 i = 0; i < count; i++)
			table.buffers.emplace(core->buffers[i].fID, &core->buffers[i]);
	} catch (const std::bad_alloc&) {
		core->UnregisterAll();
		Free(core);
		return nullptr;
	}

	sGroupCount.fetch_add(1, std::memory_order_relaxed);
	sBufferCount.fetch_add(count, std::memory_order_relaxed);
	*outStatus = B_OK;
	return core;
}

void buffer_group_core::Destroy(buffer_group_core* core) {
	sBufferCount.fetch_sub(core->buffer_count, std::memory_order_relaxed);
	sGroupCount.fetch_sub(1, std::memory_order_relaxed);
	Free(core);
}

bool buffer_group_core::MakeBuffers(int32 count, size_t size, char* data,
                                    size_t stride, media_buffer_id first) {
	buffers = new (std::nothrow) BBuffer[count];
	if (buffers == nullptr)
		return false;
	buffer_size = size;
	buffer_count = count;
	for (int32 i = 0; i < count; i++) {
		BBuffer& buffer = buffers[i];
		memset(&buffer.fHeader, 0, sizeof(buffer.fHeader));
		buffer.fData = data + stride * size_t(i);
		buffer.fSize = size;
		buffer.fID = first + i;
		buffer.fHeader.buffer = buffer.fID;
		buffer.fCore = this;
	}
	return true;
}

void buffer_group_core::Recycle(BBuffer* buffer) {
	std::unique_lock<kit_spin_lock> guard(lock);
	if (!buffer->fHeld.load(std::memory_order_relaxed)) {
		fprintf(stderr,
		        "BBuffer::Recycle: buffer %d is not held (recycled twice?)\n",
		        static_cast<int>(buffer->fID));
		return;
	}
	buffer->fHeld.store(false, std::memory_order_relaxed);
	buffer->fSentTo.store(0, std::memory_order_relaxed);

	if (!deleted) {
		free_stack[free_top++] = static_cast<int32>(buffer - buffers);
		recycled_count.store(
		    recycled_count.load(std::memory_order_relaxed) + 1,
		    std::memory_order_relaxed);
		// Woken under the lock: once it is released, the group may be
		// deleted and the core freed.
		if (waiting_requests > 0)
			buffer_freed.WakeOne();
		if (waiting_all > 0 && HeldCount() == 0)
			all_freed.WakeAll();
		return;
	}

	// The group is gone: the buffer's id leaves the table, and the memory
	// goes with the last held buffer. This buffer still counts as held
	// while the lock is released, so the core cannot go meanwhile; a lookup
	// that finds the id now sees a buffer that is not held.
	media_buffer_id id = buffer->fID;
	guard.unlock();
	unregister_buffers(&id, 1);
	guard.lock();
	recycled_count.store(recycled_count.load(std::memory_order_relaxed) + 1,
	                     std::memory_order_relaxed);
	bool last = HeldCount() == 0 && users == 0;
	guard.unlock();
	if (last)
		Destroy(this);
}

BBuffer* buffer_group_core::TakeFree() {
	if (taken_top == 0) {
		std::lock_guard<kit_spin_lock> guard(lock);
		if (deleted)
			return nullptr;
		MoveFreeLocked();
	}
	if (taken_top == 0)
		return nullptr;
	return &buffers[taken_stack[--taken_top]];
}

void buffer_group_core::MoveFreeLocked() {
	// Appended in the same order, so that the next requests hand them out
	// as the free stack would have: the last recycled first.
	memcpy(taken_stack + taken_top, free_stack, sizeof(int32) * free_top);
	taken_top += free_top;
	free_top = 0;
}

void buffer_group_core::UnregisterAll() {
	buffer_table& table = buffer_ids();
	std::unique_lock<kit_sharded_lock> guard(table.lock);
	for (int32 i = 0; i < buffer_count; i++)
		table.buffers.erase(buffers[i].fID);
}

buffer_group_core::~buffer_group_core() {
	delete[] buffers;
	if (free_stack != free_inline)
		delete[] free_stack;
	delete[] taken_stack;
	delete area;
}

void buffer_group_core::Free(buffer_group_core* core) {
	delete core;
}

BBuffer* buffer_group_core::FindHeldLocked(media_buffer_id id) {
	buffer_table& table = buffer_ids();
	auto found = table.buffers.find(id);
	if (found == table.buffers.end())
		return nullptr;
	BBuffer* buffer = found->second;
	return buffer->fHeld.load(std::memory_order_acquire) ? buffer : nullptr;
}

BBuffer* buffer_group_core::FindHeld(media_buffer_id id) {
	std::shared_lock<kit_sharded_lock> guard(buffer_ids().lock);
	return FindHeldLocked(id);
}

BBuffer* buffer_group_core::TakeArrived(media_buffer_id id, port_id port) {
	if (port <= 0)
		return nullptr;
	std::shared_lock<kit_sharded_lock> guard(buffer_ids().lock);
	BBuffer* buffer = FindHeldLocked(id);
	// Taken once: of two messages naming the buffer at its port, the first
	// read gets it.
	port_id expected = port;
	if (buffer == nullptr ||
	    !buffer->fSentTo.compare_exchange_strong(expected, 0,
	                                             std::memory_order_acq_rel))
		return nullptr;
	return buffer;
}

BBuffer* buffer_group_core::Arrived(media_buffer_id id, port_id port) {
	if (BBuffer* own = TakeArrived(id, port)) {
		own->fCore->area->BufferArrived(own, port);
		return own;
	}
	return kit_current_transport().ForeignBufferArrived(id, port);
}

BBuffer* buffer_group_core::TakeReturned(media_buffer_id id, port_id port,
                                         uint32 delivery) {
	if (port <= 0 || delivery == 0)
		return nullptr;
	std::shared_lock<kit_sharded_lock> guard(buffer_ids().lock);
	BBuffer* buffer = FindHeldLocked(id);
	port_id expected = port;
	if (buffer == nullptr ||
	    buffer->fDelivery.load(std::memory_order_relaxed) != delivery ||
	    !buffer->fSentTo.compare_exchange_strong(expected, 0,
	                                             std::memory_order_acq_rel))
		return nullptr;
	buffer->fDelivery.store(0, std::memory_order_relaxed);
	return buffer;
}

bool buffer_group_core::NoteSent(BBuffer* buffer, port_id port) {
	// Only the buffer's holder sends it, so nothing else changes it now.
	if (!buffer->fHeld.load(std::memory_order_relaxed))
		return false;
	buffer->fSentTo.store(port, std::memory_order_release);
	buffer->fCore->area->BufferSent(buffer, port);
	return true;
}

// Counted on demand, so that requests and recycles share no counter: every
// buffer of this process's groups is in the table until it is free and its
// group is gone.
int32 buffer_group_core::CountHeld() {
	buffer_table& table = buffer_ids();
	std::unique_lock<kit_sharded_lock> guard(table.lock);
	int32 held = 0;
	for (const auto& entry : table.buffers) {
		if (entry.second->fHeld.load(std::memory_order_relaxed))
			held++;
	}
	return held;
}

bool buffer_group_core::LeaveDeleted() {
	users--;
	return deleted && HeldCount() == 0 && users == 0;
}

BBuffer* kit_buffer_for_receive(media_buffer_id id) {
	return buffer_group_core::FindHeld(id);
}

// #pragma mark - where buffers went, and who owns a group

status_t kit_note_buffer_sent(BBuffer* buffer, port_id port) {
	if (buffer == nullptr)
		return B_BAD_VALUE;
	return buffer_group_core::NoteSent(buffer, port) ? B_OK : B_BAD_VALUE;
}

BBuffer* kit_buffer_arrived(media_buffer_id id, port_id port) {
	return buffer_group_core::Arrived(id, port);
}

bool kit_recycle_returned(media_buffer_id id, port_id port, uint32 delivery) {
	BBuffer* buffer = buffer_group_core::TakeReturned(id, port, delivery);
	if (buffer == nullptr) {
		sRefusedReturns.fetch_add(1, std::memory_order_relaxed);
		return false;
	}
	buffer->Recycle();
	return true;
}

int64 kit_refused_return_count() {
	return sRefusedReturns.load(std::memory_order_relaxed);
}

BBufferGroup* kit_adopt_group(int32 id, port_id owner, port_id* outPrevious,
                              status_t* outStatus) {
	group_table& table = groups();
	std::lock_guard<std::mutex> guard(table.lock);
	auto found = table.groups.find(id);
	if (id <= 0 || found == table.groups.end()) {
		*outStatus = B_BAD_VALUE;
		return nullptr;
	}
	group_entry& entry = found->second;
	// An owner whose port is gone can no longer delete the group.
	if (entry.owner > 0 && entry.owner != owner &&
	    port_count(entry.owner) >= 0) {
		kit_debug("buffer group %" PRId32 " not handed to port %" PRId32
		          ": the node of port %" PRId32 " owns it",
		          id, owner, entry.owner);
		*outStatus = B_NOT_ALLOWED;
		return nullptr;
	}
	*outPrevious = entry.owner;
	entry.owner = owner;
	*outStatus = B_OK;
	return entry.group;
}

void kit_return_group(int32 id, port_id owner, port_id previous) {
	group_table& table = groups();
	std::lock_guard<std::mutex> guard(table.lock);
	auto found = table.groups.find(id);
	if (found != table.groups.end() && found->second.owner == owner)
		found->second.owner = previous;
}

int32 kit_group_count() {
	return sGroupCount.load(std::memory_order_relaxed);
}

int32 kit_buffer_count() {
	return sBufferCount.load(std::memory_order_relaxed);
}

int32 kit_held_buffer_count() {
	return buffer_group_core::CountHeld();
}

BBufferGroup::BBufferGroup(size_t size, int32 count, uint32, uint32)
    : fCore(nullptr), fInitStatus(B_NO_INIT), fRequestError(B_OK), fID(0) {
	if (size == 0 || count < 1 || count > kMaxBuffersPerGroup) {
		fInitStatus = B_BAD_VALUE;
		return;
	}
	fCore = buffer_group_core::Create(size, count, &fInitStatus);
	if (fCore == nullptr)
		return;

	// The transport gave the group its id with its memory.
	int32 id = fCore->area->group_id;
	try {
		group_table& table = groups();
		std::lock_guard<std::mutex> guard(table.lock);
		table.groups.emplace(id, group_entry{this, 0});
	} catch (const std::bad_alloc&) {
		// Nobody has seen the buffers yet: they all go.
		fCore->UnregisterAll();
		buffer_group_core::Destroy(fCore);
		fCore = nullptr;
		fInitStatus = B_NO_MEMORY;
		return;
	}
	fID = id;
	fInitStatus = B_OK;
	kit_debug("buffer group %" PRId32 " made: %" PRId32 " buffers of %zu bytes",
	          id, count, size);
}

BBufferGroup::~BBufferGroup() {
	if (fCore == nullptr)
		return;
	{
		group_table& table = groups();
		std::lock_guard<std::mutex> guard(table.lock);
		table.groups.erase(fID);
	}

	buffer_group_core* core = fCore;
	std::unique_lock<kit_spin_lock> take(core->take_lock);
	std::unique_lock<kit_spin_lock> guard(core->lock);
	// Every free buffer back on one stack, which no longer changes.
	for (int32 i = 0; i < core->taken_top; i++)
		core->free_stack[core->free_top++] = core->taken_stack[i];
	core->taken_top = 0;
	core->deleted = true;
	core->users++;
	int32 freeCount = core->free_top;
	core->buffer_freed.WakeAll();
	core->all_freed.WakeAll();
	guard.unlock();
	take.unlock();

	// The free buffers can no longer be requested: their ids go now. Held
	// ones leave the table when they are recycled. The free stack no longer
	// changes once the group is deleted.
	{
		buffer_table& table = buffer_ids();
		std::unique_lock<kit_sharded_lock> tableGuard(table.lock);
		for (int32 i = 0; i < freeCount; i++)
			table.buffers.erase(core->buffers[core->free_stack[i]].fID);
	}

	guard.lock();
	bool last = core->LeaveDeleted();
	guard.unlock();
	if (last)
		buffer_group_core::Destroy(core);
}

status_t BBufferGroup::InitCheck() {
	return fInitStatus;
}

BBuffer* BBufferGroup::RequestBuffer(size_t size, bigtime_t timeout) {
	buffer_group_core* core = fCore;
	if (core == nullptr) {
		fRequestError = B_NO_INIT;
		return nullptr;
	}
	// The request side's lock also guards fRequestError.
	std::unique_lock<kit_spin_lock> take(core->take_lock);
	if (size > core->buffer_size) {
		fRequestError = B_MEDIA_BAD_BUFFER;
		return nullptr;
	}
	BBuffer* buffer = core->TakeFree();
	// Looked up only when the group is empty, off the path of a request
	// that finds a buffer.
	kit_transport* transport = nullptr;
	if (buffer == nullptr) {
		// Buffers that consumers in other processes gave back may still be
		// queued at this process's return port: taken here, they do not
		// wait for the thread that takes returns.
		transport = &kit_current_transport();
		take.unlock();
		const bool tookReturns = transport->TakeQueuedReturns();
		take.lock();
		if (tookReturns)
			buffer = core->TakeFree();
	}
	if (buffer == nullptr) {
		if (timeout <= 0) {
			fRequestError = B_TIMED_OUT;
			return nullptr;
		}
		bool forever = timeout == B_INFINITE_TIMEOUT;
		bigtime_t now = system_time();
		if (timeout >= kLatestDeadline - now)
			forever = true;
		const bigtime_t deadline = forever ? 0 : now + timeout;

		// Both sides are looked at under both locks before each sleep, and
		// a recycle made after that look wakes the sleeper: so no free
		// buffer is left unseen on the request side while a caller sleeps.
		std::unique_lock<kit_spin_lock> guard(core->lock);
		core->users++;
		bool inTime = true;
		for (;;) {
			if (core->deleted) {
				// The group object is gone (or going): touch only the core.
				bool last = core->LeaveDeleted();
				guard.unlock();
				take.unlock();
				if (last)
					buffer_group_core::Destroy(core);
				return nullptr;
			}
			core->MoveFreeLocked();
			if (core->taken_top > 0) {
				buffer =
				    &core->buffers[core->taken_stack[--core->taken_top]];
				break;
			}
			if (!inTime)
				break;
			const uint32 seen = core->buffer_freed.Value();
			core->waiting_requests++;
			guard.unlock();
			take.unlock();
			// While it sleeps, the return thread takes returns as they
			// come; those queued before it knew are taken here.
			transport->WaitingForReturns(true);
			if (transport->TakeQueuedReturns())
				inTime = forever || system_time() < deadline;
			else
				inTime = core->buffer_freed.Wait(seen, forever, deadline);
			transport->WaitingForReturns(false);
			take.lock();
			guard.lock();
			core->waiting_requests--;
		}
		core->users--;
		guard.unlock();
		if (buffer == nullptr) {
			fRequestError = B_TIMED_OUT;
			return nullptr;
		}
	}

	if (core->taken_top > 0) {
		// The buffer the next request gets: whoever recycled it wrote its
		// first lines last, and whoever read it holds the first line of its
		// data. Asked for now, they come over by the time the caller fills
		// that buffer (for a fan-out, after every other output's), instead
		// of while it waits.
		const BBuffer& next =
		    core->buffers[core->taken_stack[core->taken_top - 1]];
		const char* first = reinterpret_cast<const char*>(&next.fHeld);
		const char* end =
		    reinterpret_cast<const char*>(&next.fHeader + 1);
		for (const char* line = first; line < end; line += 64)
			kit_prefetch_for_write(line);
		kit_prefetch_for_write(next.fData);
	}
	buffer->fHeld.store(true, std::memory_order_relaxed);
	buffer->fSentTo.store(0, std::memory_order_relaxed);
	core->requested_count.store(
	    core->requested_count.load(std::memory_order_relaxed) + 1,
	    std::memory_order_relaxed);
	fRequestError = B_OK;
	take.unlock();
	memset(&buffer->fHeader, 0, sizeof(buffer->fHeader));
	buffer->fHeader.buffer = buffer->fID;
	buffer->fHeader.size_used = 0;
	return buffer;
}

status_t BBufferGroup::RequestError() {
	if (fCore == nullptr)
		return fRequestError;
	std::lock_guard<kit_spin_lock> guard(fCore->take_lock);
	return fRequestError;
}

status_t BBufferGroup::CountBuffers(int32* outCount) {
	if (outCount == nullptr)
		return B_BAD_VALUE;
	if (fCore == nullptr)
		return B_NO_INIT;
	*outCount = fCore->buffer_count;
	return B_OK;
}

status_t BBufferGroup::GetBufferList(int32 bufferCount, BBuffer** buffers) {
	if (bufferCount < 0 || (bufferCount > 0 && buffers == nullptr))
		return B_BAD_VALUE;
	if (fCore == nullptr)
		return B_NO_INIT;
	int32 count = std::min(bufferCount, fCore->buffer_count);
	for (int32 i = 0; i < count; i++)
		buffers[i] = &fCore->buffers[i];
	return B_OK;
}

status_t BBufferGroup::WaitForBuffers(bigtime_t timeout) {
	buffer_group_core* core = fCore;
	if (core == nullptr)
		return B_NO_INIT;

	std::unique_lock<kit_spin_lock> guard(core->lock);
	if (core->HeldCount() == 0)
		return B_OK;
	if (timeout <= 0)
		return B_TIMED_OUT;
	bool forever = timeout == B_INFINITE_TIMEOUT;
	bigtime_t now = system_time();
	if (timeout >= kLatestDeadline - now)
		forever = true;
	const bigtime_t deadline = forever ? 0 : now + timeout;

	core->users++;
	core->waiting_all++;
	while (core->HeldCount() > 0 &&
	       !core->deleted) {
		const uint32 seen = core->all_freed.Value();
		guard.unlock();
		const bool inTime = core->all_freed.Wait(seen, forever, deadline);
		guard.lock();
		if (!inTime)
			break;
	}
	core->waiting_all--;
	status_t status = core->HeldCount() == 0 ? B_OK : B_TIMED_OUT;
	bool last = core->LeaveDeleted();
	guard.unlock();
	if (last)
		buffer_group_core::Destroy(core);
	return status;
}

int32 BBufferGroup::CountFreeBuffers() {
	if (fCore == nullptr)
		return 0;
	std::lock_guard<kit_spin_lock> take(fCore->take_lock);
	std::lock_guard<kit_spin_lock> guard(fCore->lock);
	return fCore->free_top + fCore->taken_top;
}

int32 BBufferGroup::ID() const {
	return fID;
}

BBufferGroup* BBufferGroup::ForID(int32 id) {
	group_table& table = groups();
	std::lock_guard<std::mutex> guard(table.lock);
	auto found = table.groups.find(id);
	return found == table.groups.end() ? nullptr : found->second.group;
}
