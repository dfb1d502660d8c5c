// A buffer: a block of a group's memory with the header that travels with
// it. A buffer belongs to its group; whoever holds it (the one that requested
// it, or the consumer it was sent to) gives it back with Recycle().
#pragma once

#include <atomic>

#include "MediaDefs.h"
#include "MediaKitExport.h"

class BBufferGroup;
struct buffer_group_core;

// One buffer of a BBufferGroup: a block of the group's memory and the
// media_header that travels with it. Made and owned by its group.
class MEDIAKIT_EXPORT BBuffer {
public:
	// The buffer's memory, Size() bytes.
	void* Data();
	// The capacity of the buffer in bytes.
	size_t Size();
	// The same as Size().
	size_t SizeAvailable() { return Size(); }
	// The bytes in use: the header's size_used.
	size_t SizeUsed();
	// Sets the header's size_used, clamped to Size().
	void SetSizeUsed(size_t used);
	// The buffer's flags (B_SMALL_BUFFER and the like); 0 for the buffers of a
	// BBufferGroup.
	uint32 Flags();
	// The buffer's process-wide id, by which SendBuffer names it to a consumer.
	media_buffer_id ID();
	// The media type in the buffer's header.
	media_type Type();
	// The header that travels with the buffer: type, start time, size used,
	// time source and destination. The one who holds the buffer may write it.
	media_header* Header();

	// Gives the buffer back to its group and wakes one caller waiting in
	// RequestBuffer. Recycling a buffer that is not held (twice, say) changes
	// nothing and prints a line on standard error.
	void Recycle();

	// Flags of a buffer.
	enum {
		B_F1_BUFFER = 0x1,
		B_F2_BUFFER = 0x2,
		B_SMALL_BUFFER = 0x80000000,
	};

private:
	friend struct buffer_group_core;
	friend class BBufferGroup;
	friend class BBufferConsumer;

	BBuffer() = default;
	~BBuffer() = default;
	BBuffer(const BBuffer&) = delete;
	BBuffer& operator=(const BBuffer&) = delete;

	// A buffer goes back and forth between threads: what changes on the
	// way (whether it is held, where it was sent, and the header fields a
	// sender fills in) shares the buffer's first cache line, so that a
	// hand-off moves that one line each way. What never changes once the
	// group is made lies on a line of its own, which the header's stores
	// leave alone.
	//
	// True from RequestBuffer until Recycle; changed under the group's lock,
	// read without it.
	alignas(64) std::atomic<bool> fHeld{false};
	// The port the buffer was last sent to, until a message naming it is
	// read there (0: not on its way anywhere). Set by the sender, which
	// holds the buffer, and taken back to 0 once, by whoever reads the
	// message at that port.
	std::atomic<port_id> fSentTo{0};
	// The token of its last delivery to another process, which must come
	// back with it (0: none).
	std::atomic<uint32> fDelivery{0};
	media_header fHeader;
	alignas(64) void* fData = nullptr;
	size_t fSize = 0;
	media_buffer_id fID = 0;
	uint32 fFlags = 0;
	buffer_group_core* fCore = nullptr;
};
