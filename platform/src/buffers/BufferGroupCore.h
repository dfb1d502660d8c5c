// The shared state of a buffer group: its buffers, their memory and the lock
// that guards which of them are held. BBufferGroup owns it while it lives;
// once the group is deleted, the core lives on until the last held buffer is
// recycled and the last waiting caller has left. A transport may make cores
// of its own for buffers whose group lives elsewhere (they recycle their
// buffers their own way). Any thread.
#pragma once

#include <cstddef>
#include <mutex>

#include "Buffer.h"
#include "wire/GroupArea.h"
#include "wire/KitLocks.h"
#include "SupportDefs.h"

class group_memory;

struct buffer_group_core {
	buffer_group_core() = default;
	buffer_group_core(const buffer_group_core&) = delete;
	buffer_group_core& operator=(const buffer_group_core&) = delete;
	// Frees the buffers and gives the memory back.
	virtual ~buffer_group_core();

	// Makes `count` buffers of `size` bytes, each with a fresh id entered in
	// the buffer table. NULL with `*outStatus` set (B_NO_MEMORY) on failure.
	static buffer_group_core* Create(size_t size, int32 count,
	                                 status_t* outStatus);
	// Frees the core: every buffer id of it must be out of the table.
	static void Destroy(buffer_group_core* core);
	// The buffer with that id when it is held and was last sent to `port`
	// of this process, after its memory was told: else NULL, or one of
	// another process's group that the transport has for it.
	static BBuffer* Arrived(media_buffer_id id, port_id port);
	// The buffer with that id when it exists and is held, else NULL.
	static BBuffer* FindHeld(media_buffer_id id);
	// The buffer with that id when it is held and was last sent to `port`,
	// else NULL. The buffer is then no longer on its way: a second message
	// naming it finds nothing.
	static BBuffer* TakeArrived(media_buffer_id id, port_id port);
	// As TakeArrived, for a buffer that another process gives back: only
	// with the token of the delivery that sent it to `port`.
	static BBuffer* TakeReturned(media_buffer_id id, port_id port,
	                             uint32 delivery);

	// The buffers of this process's groups that are held now.
	static int32 CountHeld();

	// Notes where a held buffer is being sent (0: nowhere after all), and
	// tells its memory. False when the buffer is not held.
	static bool NoteSent(BBuffer* buffer, port_id port);

	// BBuffer::Recycle: back on the free list, under the core's lock.
	virtual void Recycle(BBuffer* buffer);

	// Called with `lock` held by a caller that ends its stay in the core
	// (users was counted up for it). True when the caller must Destroy the
	// core once it has unlocked.
	bool LeaveDeleted();

	// Takes every buffer id of a core that nobody has seen out of the
	// table: for a group that could not be made.
	void UnregisterAll();
	// Frees the memory alone; Destroy also counts the group and its
	// buffers out.
	static void Free(buffer_group_core* core);

	// `count` buffers of `size` bytes, buffer i at data + stride * i with
	// id first + i, none held. False when there is no memory for them.
	bool MakeBuffers(int32 count, size_t size, char* data, size_t stride,
	                 media_buffer_id first);

	// For the transport's groups whose memory other processes map
	// (transport/SharedBuffers.cpp), which reach their buffers' state
	// through these. Copies the header of a buffer being sent to `port`
	// into its record, with a fresh token of the delivery that the buffer
	// keeps too.
	static void PublishSent(BBuffer* buffer, shared_buffer_record& record,
	                        port_id port);
	// The core's buffer `id` when `records` say it was sent to `port`: then
	// held here, with the header and delivery as sent. Else NULL.
	BBuffer* TakeSentHere(shared_buffer_record* records, media_buffer_id id,
	                      port_id port);
	// Lets go of a held buffer that goes back to another process: fills
	// in what the return says (the buffer, where it arrived, its delivery).
	// False, with a line on standard error, when it was not held.
	bool LetGo(BBuffer* buffer, const shared_buffer_record& record,
	           buffer_returned_message* out);

	// The recycle side, on a cache line of its own: what every Recycle
	// takes and writes, and what requests take over from it, so that a
	// request that moves the recycled buffers over takes this one line
	// from the consumer (with the free stack itself, for a group of up to
	// kInlineFree buffers).
	//
	// Taken for every recycle of a buffer, and by requests when they move
	// the recycled buffers over.
	alignas(64) kit_spin_lock lock;
	// Guarded by `lock`, as is waiting_requests.
	int32 free_top = 0;
	// Buffers recycled, ever; held ones are the requested less these. Two
	// counts, one a side, so that neither side writes the other's line.
	std::atomic<uint32> recycled_count{0};
	int32 waiting_requests = 0;
	// Indices into `buffers` of the free buffers that were recycled since
	// requests last took them over: free_top of them. It no longer changes
	// once the group is deleted. `free_inline` for a small group.
	int32* free_stack = nullptr;
	static constexpr int32 kInlineFree = 10;
	int32 free_inline[kInlineFree] = {};

	// Waiters in RequestBuffer: one is woken per recycled buffer.
	alignas(64) kit_wait_word buffer_freed;
	// Waiters in WaitForBuffers: woken when the last held buffer comes back.
	kit_wait_word all_freed;

	size_t buffer_size = 0;
	int32 buffer_count = 0;
	BBuffer* buffers = nullptr;
	// The memory as the transport made it; the core's to delete.
	group_memory* area = nullptr;

	// Guarded by `lock`.
	// Callers inside the core that may outlive the group object: waiters in
	// RequestBuffer or WaitForBuffers, and the group's destructor.
	int32 users = 0;
	int32 waiting_all = 0;
	// Set under both locks.
	bool deleted = false;

	// The request side. Requests hand out buffers from taken_stack, under
	// take_lock alone, and take `lock` only when it is empty, to move over
	// every buffer recycled since: so a producer and its consumer, which
	// request and recycle a group's buffers in turn, mostly take different
	// locks on different cache lines. take_lock is taken before `lock`
	// when both are.
	alignas(64) kit_spin_lock take_lock;
	// Guarded by take_lock.
	int32* taken_stack = nullptr;
	int32 taken_top = 0;
	// Buffers handed out, ever; written under take_lock.
	std::atomic<uint32> requested_count{0};

	// Buffers handed out and not yet recycled.
	int32 HeldCount() const {
		return static_cast<int32>(
		    requested_count.load(std::memory_order_relaxed) -
		    recycled_count.load(std::memory_order_relaxed));
	}

	// With take_lock held: a free buffer, moving the recycled ones over
	// when none is left on the request side; NULL when there is none or
	// the group is deleted.
	BBuffer* TakeFree();
	// With both locks held: every recycled buffer goes to the request
	// side.
	void MoveFreeLocked();
	// With the buffer table's lock held: the buffer with that id when it
	// exists and is held, else NULL.
	static BBuffer* FindHeldLocked(media_buffer_id id);
};
