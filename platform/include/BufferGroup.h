// A group of equal buffers in one block of memory. RequestBuffer may be
// called from any thread; the group's owner deletes it.
#pragma once

#include "Buffer.h"
#include "MediaDefs.h"
#include "MediaKitExport.h"

// A group of equal buffers in one block of memory, and the free list that
// RequestBuffer takes them from and Recycle() gives them back to.
class MEDIAKIT_EXPORT BBufferGroup {
public:
	// Makes `count` buffers of `size` bytes in one allocation and gives each
	// a process-wide buffer id. InitCheck tells whether that worked.
	BBufferGroup(size_t size, int32 count = 3, uint32 placement = B_ANY_ADDRESS,
	             uint32 lock = B_FULL_LOCK);
	// Deleting a group while some of its buffers are held elsewhere is safe:
	// those buffers stay valid until they are recycled, and the group's
	// memory goes with the last of them. Callers waiting in RequestBuffer
	// return NULL.
	~BBufferGroup();

	// B_OK; B_BAD_VALUE for a size of 0 or a count below 1 or above
	// kMaxBuffersPerGroup; B_NO_MEMORY.
	status_t InitCheck();

	// Takes a free buffer of at least `size` bytes (0: any buffer), waiting
	// up to `timeout` µs for one to be recycled. NULL when none came in
	// time, when no buffer of the group is that large, or when the group
	// was not made; RequestError() then tells why (B_TIMED_OUT,
	// B_MEDIA_BAD_BUFFER, B_NO_INIT).
	BBuffer* RequestBuffer(size_t size, bigtime_t timeout = B_INFINITE_TIMEOUT);
	// Why the last RequestBuffer that failed gave NULL: B_TIMED_OUT,
	// B_MEDIA_BAD_BUFFER or B_NO_INIT; B_OK when none has failed.
	status_t RequestError();

	// The number of buffers of the group, in `*outCount`. B_OK; B_BAD_VALUE for
	// a NULL pointer; B_NO_INIT when the group was not made.
	status_t CountBuffers(int32* outCount);
	// Copies up to `bufferCount` buffer pointers into `buffers`. A count of 0
	// writes nothing and succeeds. B_BAD_VALUE for a negative count or a
	// NULL array with a positive count.
	status_t GetBufferList(int32 bufferCount, BBuffer** buffers);
	// Waits until every buffer of the group is free, up to `timeout`.
	// B_OK or B_TIMED_OUT.
	status_t WaitForBuffers(bigtime_t timeout = B_INFINITE_TIMEOUT);
	// The number of buffers not held by anyone.
	int32 CountFreeBuffers();

	// The group's process-wide id, by which a consumer hands the group to a
	// producer through the kit; 0 when the group was not made.
	int32 ID() const;
	// The group with that id, or NULL.
	static BBufferGroup* ForID(int32 id);

	// The largest number of buffers one group may have.
	static constexpr int32 kMaxBuffersPerGroup = 4096;

private:
	BBufferGroup(const BBufferGroup&) = delete;
	BBufferGroup& operator=(const BBufferGroup&) = delete;

	buffer_group_core* fCore;
	status_t fInitStatus;
	status_t fRequestError;
	int32 fID;
};
