// Buffers of groups shared between processes: their records, and mirrors of
// other processes' groups. Any thread.

#include "transport/SharedBuffers.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "KitProtocol.h"
#include "OS.h"

shared_group_memory::shared_group_memory(void* address, size_t bytes,
                                         int32 count, size_t dataOffset,
                                         size_t stride, media_buffer_id first,
                                         int32 token,
                                         std::function<void()> released)
    : fAddress(address), fBytes(bytes),
      fRecords(static_cast<shared_buffer_record*>(address)), fCount(count),
      fReleased(std::move(released)) {
	data = static_cast<char*>(address) + dataOffset;
	this->stride = stride;
	first_id = first;
	group_id = token;
}

shared_group_memory::~shared_group_memory() {
	if (fReleased)
		fReleased();
	munmap(fAddress, fBytes);
}

shared_buffer_record* shared_group_memory::RecordOf(media_buffer_id id) {
	const int64 index = int64(id) - int64(first_id);
	if (index < 0 || index >= fCount)
		return nullptr;
	return &fRecords[index];
}

void shared_group_memory::BufferSent(BBuffer* buffer, port_id port) {
	if (shared_buffer_record* record = RecordOf(buffer->ID()))
		buffer_group_core::PublishSent(buffer, *record, port);
}

void shared_group_memory::BufferArrived(BBuffer* buffer, port_id port) {
	shared_buffer_record* record = RecordOf(buffer->ID());
	if (record == nullptr)
		return;
	int32 expected = port;
	record->sent_to.compare_exchange_strong(expected, 0,
	                                        std::memory_order_acq_rel);
}

void shared_group_memory::ClearReturned(media_buffer_id id, port_id port,
                                        uint32 delivery) {
	shared_buffer_record* record = RecordOf(id);
	if (record == nullptr || port <= 0 || delivery == 0 ||
	    record->delivery.load(std::memory_order_relaxed) != delivery)
		return;
	int32 expected = port;
	if (record->arrived_at.compare_exchange_strong(expected, 0,
	                                               std::memory_order_acq_rel))
		record->delivery.store(0, std::memory_order_relaxed);
}

namespace {

// A delivery token: unguessable, from the system's random source, which
// the thread draws on for kDeliveryTokenBatch tokens at a time (the C
// library asks the kernel each time, a system call per send otherwise).
// Tokens stay in this process's memory until used. Never 0.
constexpr int32 kDeliveryTokenBatch = 64;

uint32 next_delivery_token() {
	thread_local uint32 tTokens[kDeliveryTokenBatch];
	thread_local int32 tLeft = 0;
	for (;;) {
		if (tLeft == 0) {
			arc4random_buf(tTokens, sizeof(tTokens));
			tLeft = kDeliveryTokenBatch;
		}
		const uint32 token = tTokens[--tLeft];
		tTokens[tLeft] = 0;
		if (token != 0)
			return token;
	}
}

} // namespace

void buffer_group_core::PublishSent(BBuffer* buffer,
                                    shared_buffer_record& record,
                                    port_id port) {
	buffer_group_core* core = buffer->fCore;
	// Unguessable, so that only who was given the buffer can give it back.
	const uint32 token = next_delivery_token();
	std::lock_guard<kit_spin_lock> guard(core->lock);
	memcpy(&record.header, &buffer->fHeader, sizeof(record.header));
	buffer->fDelivery.store(token, std::memory_order_relaxed);
	record.delivery.store(token, std::memory_order_relaxed);
	record.sent_to.store(port, std::memory_order_release);
}

BBuffer* buffer_group_core::TakeSentHere(shared_buffer_record* records,
                                         media_buffer_id id, port_id port) {
	int64 index = int64(id) - int64(buffers[0].fID);
	if (index < 0 || index >= buffer_count || port <= 0)
		return nullptr;
	BBuffer* buffer = &buffers[index];
	shared_buffer_record& record = records[index];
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
	memcpy(&buffer->fHeader, &record.header, sizeof(buffer->fHeader));
	// Whatever the record said, the buffer is this one, and holds no more
	// than it can.
	buffer->fHeader.buffer = buffer->fID;
	if (buffer->fHeader.size_used > buffer->fSize)
		buffer->fHeader.size_used = uint32(buffer->fSize);
	return buffer;
}

bool buffer_group_core::LetGo(BBuffer* buffer,
                              const shared_buffer_record& record,
                              buffer_returned_message* out) {
	std::lock_guard<kit_spin_lock> guard(lock);
	if (!buffer->fHeld.load(std::memory_order_relaxed)) {
		fprintf(stderr,
		        "BBuffer::Recycle: buffer %d is not held (recycled twice?)\n",
		        static_cast<int>(buffer->fID));
		return false;
	}
	buffer->fHeld.store(false, std::memory_order_relaxed);
	// The record keeps saying where the buffer is until its maker has it
	// back (and clears it), so that a server cleaning up after this
	// process, should it die before the message goes, still finds it.
	out->buffer = buffer->fID;
	out->port = record.arrived_at.load(std::memory_order_acquire);
	out->delivery = buffer->fDelivery.load(std::memory_order_relaxed);
	out->reserved = 0;
	return true;
}

group_mirror* group_mirror::Make(shared_group_memory* memory, int32 count,
                                 size_t size, port_id returnPort) {
	group_mirror* mirror = new (std::nothrow) group_mirror;
	if (mirror == nullptr) {
		delete memory;
		return nullptr;
	}
	mirror->area = memory;
	mirror->return_port = returnPort;
	if (count > memory->BufferCount() ||
	    !mirror->MakeBuffers(count, size, memory->data, memory->stride,
	                         memory->first_id)) {
		delete mirror;
		return nullptr;
	}
	return mirror;
}

BBuffer* group_mirror::Take(media_buffer_id id, port_id port) {
	BBuffer* buffer = TakeSentHere(Memory().Records(), id, port);
	if (buffer != nullptr)
		users.fetch_add(1, std::memory_order_relaxed);
	return buffer;
}

void group_mirror::Recycle(BBuffer* buffer) {
	buffer_returned_message message;
	shared_buffer_record* record = Memory().RecordOf(buffer->ID());
	if (record == nullptr || !LetGo(buffer, *record, &message))
		return;
	// A maker that is gone needs the buffer no more.
	write_port_etc(return_port, kBufferReturnedCode, &message, sizeof(message),
	               B_RELATIVE_TIMEOUT, kit::request_timeout());
	// The last touch of the mirror: once no user is left it may go.
	users.fetch_sub(1, std::memory_order_release);
}
