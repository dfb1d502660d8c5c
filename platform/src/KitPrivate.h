// What the kit's own source files share with each other and nobody else.
#pragma once

#include "Buffer.h"
#include "MediaDefs.h"

class BBufferGroup;
class BMediaNode;

// A fresh id in the node id space, shared by nodes and time sources.
// Id 1 is the system time source; ids handed out start at 2.
media_node_id kit_allocate_node_id();

// The buffer with that id when it exists and is held (requested and not
// yet recycled), else NULL. Only looks: the consumer's side takes a buffer
// id that arrives on a port with kit_buffer_arrived, which also checks that
// the buffer was sent to that port and hands it out once. For checks of the
// buffer table from outside the message path.
BBuffer* kit_buffer_for_receive(media_buffer_id id);

// Where each buffer went, and who owns a group: the checks that keep a peer
// from using what it was not given.

// Notes that the held `buffer` is being sent to `port`; 0 when the send
// failed after all. B_OK, or B_BAD_VALUE when the buffer is not held.
status_t kit_note_buffer_sent(BBuffer* buffer, port_id port);
// The buffer with that id, for a buffer message read from `port`: only when
// it is held and was last sent to that port, and only once; else NULL.
BBuffer* kit_buffer_arrived(media_buffer_id id, port_id port);

// For a hand-over of group `id` to the node whose control port is `owner`:
// the group, now owned by that node, with `*outPrevious` its owner before
// (0: the node that made it). NULL with `*outStatus` B_BAD_VALUE when no
// group has that id, B_NOT_ALLOWED when another node owns it (its port
// still exists): two owners would both delete it.
BBufferGroup* kit_adopt_group(int32 id, port_id owner, port_id* outPrevious,
                              status_t* outStatus);
// Undoes an adoption that the producer refused: the group is `previous`'s
// again, if `owner` still has it.
void kit_return_group(int32 id, port_id owner, port_id previous);

// A buffer of this process's groups that another process gives back from
// `port` with the token of the delivery that took it there: recycled, and
// true. False (and counted) when it was not sent there, the token is not
// its delivery's, or it came back already.
bool kit_recycle_returned(media_buffer_id id, port_id port, uint32 delivery);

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

// Gives back the buffer that a kConsumerBufferReceived message read from
// `port` names, when it was sent there: for a message read by one who will
// never use the buffer (a node that is going or consumes nothing, a thread
// waiting for an answer), so that the buffer's producer is not left waiting
// for it. Other messages are ignored.
void kit_give_back_sent_buffer(port_id port, int32 code, const void* data,
                               size_t size);

// Counts one malformed message refused by a receiving side.
void kit_count_bad_message();
// Control threads: counted up when one starts, down when it ends.
// Whether this process found port `id`'s ring inconsistent (PortRing.h):
// calls on the port then fail with B_BAD_PORT_ID as for a deleted one.
bool kit_port_broken(port_id id);

void kit_thread_started();
void kit_thread_ended();
// The node whose control loop runs on the calling thread; NULL on any other
// thread.
BMediaNode* kit_control_thread_node();

// Prints one of the kit's debug lines ("mediakit: debug: ..." and the
// formatted text, with a newline) on standard error, when they are on (see
// MediaDebug.h). Any thread.
void kit_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
