// Buffers of groups shared between processes: their records, and mirrors of
// other processes' groups. Any thread.
//
// A mirror is a buffer_group_core marked remote: its buffers point into the
// mapped area, it has no free list, and recycling one of its buffers
// clears the buffer's record and sends it back to the maker's return port,
// where the maker checks that it had sent that buffer to that port before
// it takes it back.

#include "transport/SharedBuffers.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <new>

// Up to buffers/: a mirror is a group core marked remote, whose buffers
// this file lays over the mapped area and whose records it writes.
#include "buffers/BufferGroupCore.h"
#include "KitProtocol.h"
#include "OS.h"

namespace {

shared_buffer_record* record_of(BBuffer* buffer,
                                const buffer_group_core* core) {
	if (core->area.records == nullptr)
		return nullptr;
	return &core->area.records[buffer - core->buffers];
}

} // namespace

void buffer_group_core::PublishSent(BBuffer* buffer, port_id port) {
	buffer_group_core* core = buffer->fCore;
	shared_buffer_record* record = record_of(buffer, core);
	if (record == nullptr)
		return;
	// Unguessable, so that only who was given the buffer can give it back.
	uint32 token = arc4random();
	if (token == 0)
		token = 1;
	std::lock_guard<kit_spin_lock> guard(core->lock);
	memcpy(&record->header, &buffer->fHeader, sizeof(record->header));
	buffer->fDelivery.store(token, std::memory_order_relaxed);
	record->delivery.store(token, std::memory_order_relaxed);
	record->sent_to.store(port, std::memory_order_release);
}

void buffer_group_core::ClearArrived(BBuffer* buffer, port_id port) {
	shared_buffer_record* record = record_of(buffer, buffer->fCore);
	if (record == nullptr)
		return;
	int32 expected = port;
	if (record->arrived_at.compare_exchange_strong(expected, 0,
	                                               std::memory_order_acq_rel))
		record->delivery.store(0, std::memory_order_relaxed);
}

void buffer_group_core::ClearSent(BBuffer* buffer, port_id port) {
	shared_buffer_record* record = record_of(buffer, buffer->fCore);
	if (record == nullptr)
		return;
	int32 expected = port;
	record->sent_to.compare_exchange_strong(expected, 0,
	                                        std::memory_order_acq_rel);
}

buffer_group_core* buffer_group_core::MakeMirror(const group_memory& area,
                                                 int32 count, size_t size,
                                                 port_id returnPort) {
	buffer_group_core* core = new (std::nothrow) buffer_group_core;
	if (core == nullptr)
		return nullptr;
	core->buffers = new (std::nothrow) BBuffer[count];
	if (core->buffers == nullptr) {
		delete core;
		return nullptr;
	}
	core->area = area;
	core->memory = area.memory;
	core->remote = true;
	core->return_port = returnPort;
	core->buffer_size = size;
	core->buffer_count = count;
	for (int32 i = 0; i < count; i++) {
		BBuffer& buffer = core->buffers[i];
		memset(&buffer.fHeader, 0, sizeof(buffer.fHeader));
		buffer.fData = area.data + area.stride * size_t(i);
		buffer.fSize = size;
		buffer.fID = area.first_id + i;
		buffer.fCore = core;
	}
	return core;
}

void buffer_group_core::DiscardMirror(buffer_group_core* core) {
	munmap(core->area.memory, core->area.bytes);
	delete[] core->buffers;
	delete core;
}

BBuffer* buffer_group_core::TakeMirrored(media_buffer_id id, port_id port) {
	int64 index = int64(id) - int64(area.first_id);
	if (index < 0 || index >= buffer_count || port <= 0)
		return nullptr;
	BBuffer* buffer = &buffers[index];
	shared_buffer_record& record = area.records[index];
	std::lock_guard<kit_spin_lock> guard(lock);
	if (buffer->fHeld.load(std::memory_order_relaxed))
		return nullptr;
	// Where it arrived is written before it stops being on its way, so
	// that a server cleaning up after this process, should it die now,
	// finds the buffer under one port or the other.
	record.arrived_at.store(port, std::memory_order_release);
	int32 expected = port;
	if (!record.sent_to.compare_exchange_strong(expected, 0,
	                                            std::memory_order_acq_rel)) {
		record.arrived_at.store(0, std::memory_order_release);
		return nullptr;
	}
	buffer->fDelivery.store(record.delivery.load(std::memory_order_relaxed),
	                        std::memory_order_relaxed);
	buffer->fHeld.store(true, std::memory_order_release);
	mirror_users.fetch_add(1, std::memory_order_relaxed);
	memcpy(&buffer->fHeader, &record.header, sizeof(buffer->fHeader));
	// Whatever the record said, the buffer is this one, and holds no more
	// than it can.
	buffer->fHeader.buffer = buffer->fID;
	if (buffer->fHeader.size_used > buffer->fSize)
		buffer->fHeader.size_used = uint32(buffer->fSize);
	return buffer;
}

void buffer_group_core::RecycleRemote(BBuffer* buffer) {
	buffer_returned_message message;
	{
		std::lock_guard<kit_spin_lock> guard(lock);
		if (!buffer->fHeld.load(std::memory_order_relaxed)) {
			fprintf(stderr,
			        "BBuffer::Recycle: buffer %d is not held (recycled "
			        "twice?)\n",
			        static_cast<int>(buffer->fID));
			return;
		}
		buffer->fHeld.store(false, std::memory_order_relaxed);
		// The record keeps saying where the buffer is until its maker has
		// it back (and clears it), so that a server cleaning up after this
		// process, should it die before the message goes, still finds it.
		shared_buffer_record& record = area.records[buffer - buffers];
		message.buffer = buffer->fID;
		message.port = record.arrived_at.load(std::memory_order_acquire);
		message.delivery = buffer->fDelivery.load(std::memory_order_relaxed);
		message.reserved = 0;
	}
	// A maker that is gone needs the buffer no more.
	write_port_etc(return_port, kBufferReturnedCode, &message, sizeof(message),
	               B_RELATIVE_TIMEOUT, kit::request_timeout());
	// The last touch of the mirror: once no user is left it may go.
	mirror_users.fetch_sub(1, std::memory_order_release);
}
