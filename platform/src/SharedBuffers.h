// Buffer groups whose memory is shared between processes: the layout of
// such a group's memfd area, and what the served transport needs to send a
// buffer to another process and to take one from it. Any thread.
//
// The area holds one record per buffer (the header that travels with it,
// where it was sent and where it arrived) and then the buffers' data, so
// that a consumer in another process reads the very bytes the producer
// wrote: a buffer crosses a process boundary without a copy. The maker of
// the group keeps its buffers and their free list in its own memory as for
// any group; a process that is sent one of its buffers maps the area and
// makes a mirror of the group, whose buffers it gives back with a message
// to the maker's return port. The records may be written by any process
// that maps the area, so nobody trusts them beyond what it checks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Buffer.h"
#include "MediaDefs.h"

struct shared_buffer_record {
	media_header header;
	// The port the buffer was sent to, until it arrives there (0: none).
	std::atomic<int32> sent_to;
	// The port of another process where it arrived, until it is recycled.
	std::atomic<int32> arrived_at;
	// A token of its delivery, drawn anew by its maker for every send and
	// given back with the buffer: a return that does not carry it (forged,
	// or a second one) is refused.
	std::atomic<uint32> delivery;
	int32 reserved;
};

// The area's layout for `count` buffers of `size` bytes: where the data
// begins, each buffer's stride (64-byte boundaries), and the whole size.
// False on overflow.
inline bool shared_group_layout(size_t size, int32 count,
                                size_t* outDataOffset, size_t* outStride,
                                size_t* outBytes) {
	constexpr size_t kAlignment = 64;
	if (count < 1 || size == 0)
		return false;
	size_t stride = (size + kAlignment - 1) / kAlignment * kAlignment;
	if (stride < size || stride > SIZE_MAX / 2 / size_t(count))
		return false;
	size_t records = sizeof(shared_buffer_record) * size_t(count);
	*outDataOffset = (records + kAlignment - 1) / kAlignment * kAlignment;
	*outStride = stride;
	*outBytes = *outDataOffset + stride * size_t(count);
	return true;
}

// The memory of one group, as the transport made it.
struct group_memory {
	void* memory = nullptr;
	size_t bytes = 0;
	// Where the buffers' data begins, and each one's stride.
	char* data = nullptr;
	size_t stride = 0;
	media_buffer_id first_id = 0;
	// The server's id of a shared group; 0 for a private one.
	int32 token = 0;
	shared_buffer_record* records = nullptr;
};

// The kit-internal message a process sends to a group maker's return port
// to give back a buffer that arrived at `port`, with the token of the
// delivery that took it there.
struct buffer_returned_message {
	media_buffer_id buffer;
	port_id port;
	uint32 delivery;
	int32 reserved;
};
constexpr int32 kBufferReturnedCode = 0x4b49f100;
