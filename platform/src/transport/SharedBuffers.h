// Buffer groups whose memory is shared between processes, as the served
// transport makes and maps them (the area's layout is in wire/GroupArea.h).
// Any thread.
//
// The area holds one record per buffer and then the buffers' data, so
// that a consumer in another process reads the very bytes the producer
// wrote: a buffer crosses a process boundary without a copy. The maker of
// the group keeps its buffers and their free list in its own memory as for
// any group; a process that is sent one of its buffers maps the area and
// makes a mirror of the group, whose buffers it gives back with a message
// to the maker's return port.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "Buffer.h"
#include "MediaDefs.h"
// A mirror is a group core of its own kind: the transport makes it over
// the buffers layer's core, for buffers whose group lives elsewhere.
#include "buffers/BufferGroupCore.h"
#include "transport/KitTransport.h"
#include "wire/GroupArea.h"

// A group's area, mapped in this process: of one of its own groups, whose
// records tell other processes where each buffer was sent, or of another
// process's group, for a mirror.
class shared_group_memory final : public group_memory {
public:
	// Takes over the mapping of `bytes` at `address`, laid out for `count`
	// buffers with the data at `dataOffset`; `released` runs when it goes,
	// before it is unmapped.
	shared_group_memory(void* address, size_t bytes, int32 count,
	                    size_t dataOffset, size_t stride, media_buffer_id first,
	                    int32 token, std::function<void()> released);
	~shared_group_memory() override;

	// The buffer's header and where it goes into its record.
	void BufferSent(BBuffer* buffer, port_id port) override;
	// Its record no longer says it is on its way.
	void BufferArrived(BBuffer* buffer, port_id port) override;

	// The record of buffer `id`, or NULL for an id not of this area.
	shared_buffer_record* RecordOf(media_buffer_id id);
	// A buffer that comes back from `port` with `delivery`: when its record
	// says it arrived there with that delivery, the record no longer does,
	// before the buffer is free to go anywhere again.
	void ClearReturned(media_buffer_id id, port_id port, uint32 delivery);

	shared_buffer_record* Records() const { return fRecords; }
	int32 BufferCount() const { return fCount; }

private:
	void* fAddress;
	size_t fBytes;
	shared_buffer_record* fRecords;
	int32 fCount;
	std::function<void()> fReleased;
};

// A mirror of another process's group: its buffers point into the mapped
// area, it has no free list, and recycling one of its buffers sends it back
// to the maker's return port, where the maker checks that it had sent that
// buffer to that port before it takes it back.
struct group_mirror final : buffer_group_core {
	// A mirror of `count` buffers of `size` bytes over `memory`, which it
	// takes over (and deletes, on failure: NULL).
	static group_mirror* Make(shared_group_memory* memory, int32 count,
	                          size_t size, port_id returnPort);

	// The buffer `id` when its record says it was sent to `port`: then
	// held here, with the header as sent, and counted as a user. Else NULL.
	BBuffer* Take(media_buffer_id id, port_id port);
	// Back to its maker.
	void Recycle(BBuffer* buffer) override;

	shared_group_memory& Memory() const {
		return *static_cast<shared_group_memory*>(area);
	}
	media_buffer_id FirstID() const { return area->first_id; }

	port_id return_port = 0;
	// Arrivals that the transport let look at the mirror, and its buffers
	// held in this process. A mirror with none may be unmapped (the
	// transport maps it again when another of its buffers comes).
	std::atomic<int32> users{0};
};
