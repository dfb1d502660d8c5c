// The layout of a buffer group's memfd area, which every process that maps
// it agrees on: one record per buffer (the header that travels with it,
// where it was sent and where it arrived), then the buffers' data; and the
// message that gives a buffer back to the group's maker. The records may be
// written by any process that maps the area, so nobody trusts them beyond
// what it checks. Any thread of any process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "MediaDefs.h"
#include "OS.h"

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
