// What the kit's own source files share with each other and nobody else.
#pragma once

#include "Buffer.h"
#include "MediaDefs.h"

// A fresh id in the node id space, shared by nodes and time sources.
// Id 1 is the system time source; ids handed out start at 2.
media_node_id kit_allocate_node_id();

// The buffer with that id when it exists and is held (requested and not
// yet recycled), else NULL. The consumer's side of the kit uses it for every
// buffer id that arrives on a port, so that an id naming no buffer, or a
// buffer already recycled, is refused instead of used.
BBuffer* kit_buffer_for_receive(media_buffer_id id);

// a + b and a - b, held at the ends of the range instead of overflowing: times
// and latencies that peers send may be anything.
inline bigtime_t kit_add_saturated(bigtime_t a, bigtime_t b) {
	bigtime_t sum;
	if (__builtin_add_overflow(a, b, &sum))
		return b > 0 ? INT64_MAX : INT64_MIN;
	return sum;
}

inline bigtime_t kit_subtract_saturated(bigtime_t a, bigtime_t b) {
	bigtime_t difference;
	if (__builtin_sub_overflow(a, b, &difference))
		return b < 0 ? INT64_MAX : INT64_MIN;
	return difference;
}

// Gives back the buffer that a kConsumerBufferReceived message names, when it
// is held: for a message read by one who will never use the buffer (a node
// that is going or consumes nothing, a thread waiting for an answer), so
// that the buffer's producer is not left waiting for it. Other messages are
// ignored.
void kit_give_back_sent_buffer(int32 code, const void* data, size_t size);

// Counts one malformed message refused by a receiving side.
void kit_count_bad_message();
// Control threads: counted up when one starts, down when it ends.
void kit_thread_started();
void kit_thread_ended();

// Prints one of the kit's debug lines ("mediakit: debug: ..." and the
// formatted text, with a newline) on standard error, when they are on (see
// MediaDebug.h). Any thread.
void kit_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
