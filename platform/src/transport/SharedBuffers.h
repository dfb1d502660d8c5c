// Buffer groups whose memory is shared between processes, as the transport
// made them (the area's layout is in wire/GroupArea.h). Any thread.
//
// The area holds one record per buffer and then the buffers' data, so
// that a consumer in another process reads the very bytes the producer
// wrote: a buffer crosses a process boundary without a copy. The maker of
// the group keeps its buffers and their free list in its own memory as for
// any group; a process that is sent one of its buffers maps the area and
// makes a mirror of the group, whose buffers it gives back with a message
// to the maker's return port.
#pragma once

#include <cstddef>

#include "Buffer.h"
#include "MediaDefs.h"
#include "wire/GroupArea.h"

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
