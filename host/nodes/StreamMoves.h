// The moves of a stream later in time that a host source made while it ran
// (a slower consumer attached, or a live source had to wait), so that a
// consumer's program can tell a stream that moved later, with nothing
// missing, from buffers that were lost; and the message by which another
// program asks the source for them. Any thread: the record is the source's
// and is read on its control thread; the message goes to the source's
// control port and the answer to the port the asker names.
#pragma once

#include <cstddef>
#include <vector>

#include "MediaDefs.h"
#include "OS.h"

// One move: the buffers from the one that would have started at `from` on
// start `by` µs later.
struct stream_move {
	bigtime_t from;
	bigtime_t by;
};

// The codes of the host's sources, outside the kit's own ranges: they reach
// the source's HandleMessage.
constexpr int32 kStreamMovesRequest = 0x564d4f01;
constexpr int32 kStreamMovesReply = 0x564d4f02;

// Asks for the moves from the `first`th on; the answer goes to
// `reply_port`, without waiting for room there.
struct stream_moves_request {
	port_id reply_port;
	int32 first;
};
constexpr int32 kStreamMovesPerReply = 60;
struct stream_moves_reply {
	// Moves the source kept (the first ones it made, up to the number it
	// keeps room for), and the ones in this reply, from the one asked for
	// on.
	int32 total;
	int32 count;
	stream_move moves[kStreamMovesPerReply];
};
static_assert(sizeof(stream_moves_reply) <= B_PORT_MAX_MESSAGE_SIZE);

// Asks the source whose control port is `sourcePort` for every move it
// made, waiting up to `timeout` µs for each answer. False when it did not
// answer (not a host source, or gone).
bool read_stream_moves(port_id sourcePort, bigtime_t timeout,
                       std::vector<stream_move>* out);
