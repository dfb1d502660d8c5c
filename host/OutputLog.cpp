// The serving job's record of its Velmor node's outputs; see OutputLog.h.
// Main thread.
#include "OutputLog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "MediaServices.h"

namespace {

constexpr int32 kMostLive = 256;
constexpr int32 kEndedPerLook = 64;

// The words that close an output's line in Print.
const char* end_text(int32 why) {
	switch (why) {
	case B_SEND_END_DISCONNECTED:
		return "disconnected by its consumer (or through the roster)";
	case B_SEND_END_LET_GO:
		return "let go by the node: it stopped taking buffers";
	case B_SEND_END_CONSUMER_GONE:
		return "its consumer's node went away";
	case B_SEND_END_PROCESS_DIED:
		return "its process died";
	default:
		// A why of 0 lands here, which is what an output still connected at Finish keeps.
		return "ended with the stream";
	}
}

} // namespace

// Walks the node list from id 0, each step passing the id just seen, until a node with the
// destination's port turns up. A consumer whose node has left the list is named by its port alone.
std::string OutputLog::NameConsumer(const media_destination& destination) {
	media_node_info info{};
	for (media_node_id after = 0;
	     get_next_media_node_info(after, &info) == B_OK; after = info.node) {
		if (info.port != destination.port)
			continue;
		info.name[B_MEDIA_NAME_LENGTH - 1] = '\0';
		std::string name = "\"" + std::string(info.name) + "\" (node " +
		                   std::to_string(info.node);
		if (info.owner_pid > 0)
			name += ", process " + std::to_string(info.owner_pid);
		return name + ")";
	}
	return "a consumer on port " + std::to_string(destination.port);
}

// Matches only records with why 0, so a destination that connects again after its end was recorded
// gets a new record. The pointer is into fOutputs and does not survive a push_back or erase.
OutputLog::output_record* OutputLog::Live(
    const media_destination& destination) {
	for (output_record& each : fOutputs) {
		if (each.why == 0 && each.destination == destination)
			return &each;
	}
	return nullptr;
}

void OutputLog::Look(BMediaNode* velmor) {
	std::vector<media_send_count> counts(kMostLive);
	int32 count = 0;
	if (get_own_media_send_counts(velmor, counts.data(), kMostLive, &count) ==
	    B_OK) {
		// Never reads past the kMostLive entries that the buffer holds.
		counts.resize(size_t(std::min(count, kMostLive)));
		for (const media_send_count& each : counts) {
			output_record* record = Live(each.destination);
			if (record == nullptr) {
				fOutputs.push_back(output_record{});
				record = &fOutputs.back();
				record->destination = each.destination;
				record->consumer = NameConsumer(each.destination);
			}
			record->sent = each.sent;
			record->skipped = each.skipped;
		}
	}

	media_ended_send ended[kEndedPerLook];
	for (;;) {
		int32 copied = 0;
		int64 next = fEndedRead;
		if (get_own_media_ended_sends(velmor, fEndedRead, ended,
		                              kEndedPerLook, &copied, &next) != B_OK)
			return;
		// The cursor moves past ended connections that were not handed over: from 10 to 20 with 7
		// copied, 3 are forgotten.
		fForgotten += std::max<int64>(next - fEndedRead - copied, 0);
		fEndedRead = next;
		for (int32 i = 0; i < copied; i++) {
			const media_ended_send& each = ended[i];
			output_record* record = Live(each.counts.destination);
			// A known output is judged by its index, a new one by the index it would get. Ended
			// records therefore sit only in the first kMostLines places, and an erase further back
			// never moves those.
			const bool kept =
			    record != nullptr
			        ? size_t(record - fOutputs.data()) < kMostLines
			        : fOutputs.size() < kMostLines;
			if (!kept) {
				// Past the lines the summary shows, an ended output only
				// adds to the rest's figures, so that the record does not
				// grow with the connections made.
				fRest++;
				fRestSent += each.counts.sent;
				fRestSkipped += each.counts.skipped;
				if (record != nullptr)
					fOutputs.erase(fOutputs.begin() + (record - fOutputs.data()));
				continue;
			}
			if (record == nullptr) {
				// Connected and ended between two looks.
				fOutputs.push_back(output_record{});
				record = &fOutputs.back();
				record->destination = each.counts.destination;
				record->consumer = NameConsumer(each.counts.destination);
			}
			record->sent = each.counts.sent;
			record->skipped = each.counts.skipped;
			// 0 would leave the record live for Live and Print, so an end without a positive
			// reason counts as a disconnection.
			record->why = each.why > 0 ? each.why : B_SEND_END_DISCONNECTED;
		}
		// A full batch may have more behind it: 150 ended connections are read as 64, 64 and 22.
		if (copied < kEndedPerLook)
			return;
	}
}

void OutputLog::Finish(BMediaNode* velmor) {
	Look(velmor);
}

void OutputLog::Print() const {
	size_t shown = 0;
	int64 rest = fRest;
	int64 restSent = fRestSent;
	int64 restSkipped = fRestSkipped;
	for (const output_record& each : fOutputs) {
		if (shown++ < kMostLines) {
			printf("output to %s: %" PRId64 " buffers sent, %" PRId64
			       " skipped, %s\n",
			       each.consumer.c_str(), each.sent, each.skipped,
			       end_text(each.why));
		} else {
			// Live outputs past kMostLines are still in fOutputs and join the rest here, on local
			// copies, so printing changes nothing.
			rest++;
			restSent += each.sent;
			restSkipped += each.skipped;
		}
	}
	if (rest > 0 || fForgotten > 0) {
		printf("outputs: %" PRId64 " more, %" PRId64 " buffers sent, %" PRId64
		       " skipped",
		       rest, restSent, restSkipped);
		if (fForgotten > 0)
			printf("; %" PRId64 " more ended uncounted", fForgotten);
		printf("\n");
	}
}
