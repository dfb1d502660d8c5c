// Asking a host source for the moves of its stream; see StreamMoves.h. The
// asking program's thread, which waits for the answers on a port of its own.
#include "StreamMoves.h"

#include <algorithm>
#include <cstring>

bool read_stream_moves(port_id sourcePort, bigtime_t timeout,
                       std::vector<stream_move>* out) {
	out->clear();
	const port_id reply = create_port(2, "stream moves reply");
	if (reply < 0)
		return false;
	bool answered = true;
	for (int32 first = 0;;) {
		stream_moves_request request{reply, first};
		if (write_port_etc(sourcePort, kStreamMovesRequest, &request,
		                   sizeof(request), B_RELATIVE_TIMEOUT,
		                   timeout) != B_OK) {
			answered = false;
			break;
		}
		stream_moves_reply answer{};
		int32 code = 0;
		const ssize_t size =
		    read_port_etc(reply, &code, &answer, sizeof(answer),
		                  B_RELATIVE_TIMEOUT, timeout);
		if (size != ssize_t(sizeof(answer)) || code != kStreamMovesReply) {
			answered = false;
			break;
		}
		const int32 count =
		    std::clamp(answer.count, int32(0), kStreamMovesPerReply);
		out->insert(out->end(), answer.moves, answer.moves + count);
		first += count;
		if (count == 0 || first >= answer.total)
			break;
	}
	delete_port(reply);
	return answered;
}
