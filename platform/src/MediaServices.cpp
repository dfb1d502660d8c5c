// The public calls of MediaServices.h, over the process's transport. Any
// thread.

#include "MediaServices.h"

#include <algorithm>

#include "BufferProducer.h"
#include "KitProtocol.h"
#include "nodes/SendCounts.h"
#include "transport/KitTransport.h"

// Each call here checks its arguments first and returns an error before it touches the transport
// or a port. The calls about nodes and the server pass straight to the process's transport. The
// send counts and ended sends come in two forms: one asks any producer over its control port, in
// as many requests as the caller's array needs, and the other reads the counters of a producer
// object held by this program, with no message at all.
status_t use_media_server() {
	return kit_use_media_server();
}

// Even asking counts as first use: if the process has no transport yet, this call makes the one it
// then keeps.
bool media_server_in_use() {
	return kit_current_transport().UsesMediaServer();
}

status_t publish_media_node(media_node_id node, const char* name) {
	if (name == nullptr || name[0] == '\0')
		return B_BAD_VALUE;
	return kit_current_transport().PublishNode(node, name);
}

status_t find_published_media_node(const char* name, media_node_info* out) {
	if (name == nullptr || out == nullptr)
		return B_BAD_VALUE;
	return kit_current_transport().FindPublishedNode(name, out);
}

status_t get_next_media_node_info(media_node_id after, media_node_info* out) {
	if (out == nullptr)
		return B_BAD_VALUE;
	return kit_current_transport().NextNode(after, out);
}

status_t get_media_server_counts(media_server_counts* out) {
	if (out == nullptr)
		return B_BAD_VALUE;
	return kit_current_transport().GetCounts(out);
}

// Must not run on the producer's own control thread, which has to answer the requests. `*outCount`
// gets the number of entries the producer has, which may exceed `max`; with `max` 0 one request
// still goes out to learn it. On an error `*outCount` is left alone, though `out` may be partly
// filled.
status_t get_media_send_counts(const media_node& producer,
                               media_send_count* out, int32 max,
                               int32* outCount, int64* outLateNotices) {
	if (outCount == nullptr || max < 0 || (out == nullptr && max > 0))
		return B_BAD_VALUE;
	if (producer.port <= 0 || (producer.kind & B_BUFFER_PRODUCER) == 0)
		return B_MEDIA_BAD_NODE;
	int32 total = 0;
	int32 copied = 0;
	for (int32 first = 0;;) {
		kit::send_counts_request request{};
		request.first = first;
		kit::send_counts_reply reply{};
		status_t status = kit::request(producer.port,
		                               kit::kProducerGetSendCounts, request,
		                               reply);
		if (status != B_OK)
			return status;
		if (first == 0 && outLateNotices != nullptr)
			*outLateNotices = reply.late_notices;
		total = reply.total;
		// The count comes from a message, so it is capped to the array; zero or less ends the loop
		// below.
		const int32 count =
		    std::min(reply.count, int32(kit::kSendCountsPerReply));
		for (int32 i = 0; i < count && copied < max; i++, copied++) {
			out[copied].destination = reply.entries[i].destination;
			out[copied].sent = reply.entries[i].sent;
			out[copied].refused = reply.entries[i].refused;
			out[copied].skipped = reply.entries[i].skipped;
		}
		first += count;
		// With 60 entries and room for 100, the requests start at 0, 24 and 48, and the third
		// brings `first` to 60 and stops.
		if (count <= 0 || first >= total || copied >= max)
			break;
	}
	*outCount = total;
	return B_OK;
}

// Passing `*outNext` back as `after` reads on without repeats. With `max` 0 nothing is sent and
// `*outNext` equals `after`.
status_t get_media_ended_sends(const media_node& producer, int64 after,
                               media_ended_send* out, int32 max,
                               int32* outCount, int64* outNext) {
	if (outCount == nullptr || outNext == nullptr || max < 0 || after < 0 ||
	    (out == nullptr && max > 0))
		return B_BAD_VALUE;
	if (producer.port <= 0 || (producer.kind & B_BUFFER_PRODUCER) == 0)
		return B_MEDIA_BAD_NODE;
	int32 copied = 0;
	int64 next = after;
	while (copied < max) {
		kit::ended_sends_request request{};
		request.after = next;
		kit::ended_sends_reply reply{};
		status_t status = kit::request(producer.port,
		                               kit::kProducerGetEndedSends, request,
		                               reply);
		if (status != B_OK)
			return status;
		const int32 count = std::clamp(
		    reply.count, int32(0),
		    std::min(int32(kit::kEndedSendsPerReply), max - copied));
		for (int32 i = 0; i < count; i++, copied++) {
			const kit::ended_send_entry& entry = reply.entries[i];
			out[copied].counts.destination = entry.counts.destination;
			out[copied].counts.sent = entry.counts.sent;
			out[copied].counts.refused = entry.counts.refused;
			out[copied].counts.skipped = entry.counts.skipped;
			out[copied].why = entry.why;
			out[copied]._reserved = 0;
		}
		// Where the producer's answer goes on from: past what it left
		// out, but never past what was copied from this answer when `max`
		// cut it short.
		const int64 skippedOver = reply.next - next - reply.count;
		// From `next` 5, an answer with 20 entries and its own `next` 35 left out 10, so reading
		// goes on from 35; with room for only 8 it goes on from 23.
		next += std::max<int64>(skippedOver, 0) + count;
		// A short batch means the producer had no more or `max` was reached.
		if (count < kit::kEndedSendsPerReply)
			break;
	}
	*outCount = copied;
	*outNext = next;
	return B_OK;
}

// The producer's counts, for the program that holds it.
struct send_counts_access {
	static send_counts* Of(BBufferProducer* producer) {
		return producer->fSendCounts;
	}
};

// A null `node` fails the cast and gives B_MEDIA_BAD_NODE.
status_t get_own_media_send_counts(BMediaNode* node, media_send_count* out,
                                   int32 max, int32* outCount) {
	if (outCount == nullptr || max < 0 || (out == nullptr && max > 0))
		return B_BAD_VALUE;
	BBufferProducer* producer = dynamic_cast<BBufferProducer*>(node);
	if (producer == nullptr)
		return B_MEDIA_BAD_NODE;
	send_counts& counts = *send_counts_access::Of(producer);
	int32 total = 0;
	for (const send_counts::slot& slot : counts.slots) {
		// Key 0 marks a slot with no destination.
		if (slot.key.load(std::memory_order_relaxed) == 0)
			continue;
		if (total < max)
			out[total] = counts.CountOf(slot);
		// Counted even past `max`: 5 used slots with `max` 3 fill 3 entries and report 5.
		total++;
	}
	*outCount = total;
	return B_OK;
}

status_t get_own_media_ended_sends(BMediaNode* node, int64 after,
                                   media_ended_send* out, int32 max,
                                   int32* outCount, int64* outNext) {
	if (outCount == nullptr || outNext == nullptr || max < 0 || after < 0 ||
	    (out == nullptr && max > 0))
		return B_BAD_VALUE;
	BBufferProducer* producer = dynamic_cast<BBufferProducer*>(node);
	if (producer == nullptr)
		return B_MEDIA_BAD_NODE;
	send_counts_access::Of(producer)->CopyEnded(after, out, max, outCount,
	                                            outNext);
	return B_OK;
}
