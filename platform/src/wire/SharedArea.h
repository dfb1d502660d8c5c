// Shared memory areas: memfd objects, reachable only through their file
// descriptor (they have no name in any file system), mapped into each process
// that was handed the descriptor. Any thread.
#pragma once

#include <cstddef>

#include "SupportDefs.h"

struct shared_area {
	int fd = -1;
	void* address = nullptr;
	size_t size = 0;
};

// Makes an area of `size` bytes, zeroed, mapped read-write, and sealed
// against shrinking so that no holder of the descriptor can pull memory from
// under another's mapping. B_OK or B_NO_MEMORY.
status_t shared_area_create(const char* name, size_t size, shared_area* out);

// Maps an area that a peer handed over. The descriptor must be a sealed
// memfd at least `size` bytes long; `size` bytes are mapped. B_OK,
// B_BAD_VALUE (not such a memfd, or too short) or B_NO_MEMORY. On success
// the area owns `fd`; on failure the caller still does.
status_t shared_area_map(int fd, size_t size, shared_area* out);

// Unmaps the area and closes its descriptor.
void shared_area_release(shared_area* area);
