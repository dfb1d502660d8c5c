// The Velmor node's view of time: how far ahead of performance time its
// slowest consumer needs buffers (fDownstreamLatency), how much time the node
// adds itself (fInternalLatency), and the event latency it reports as the sum
// of both. Late notices from consumers raise the node's own latency when the
// run mode allows it. When a connection changes how early the slowest
// consumer needs its buffers, the producer is told.
//
// Threads: the control thread, or any thread while the node is not
// registered.
#include "Velmor.h"

#include <cstdio>

#include "TimeSource.h"

void Velmor::FindMaxLatency() {
	fDownstreamLatency = 0;
	for (int32 i = 0; i < fOutputs.CountItems(); i++) {
		const output_jack* record = OutputAt(i);
		if (record->latency > fDownstreamLatency)
			fDownstreamLatency = record->latency;
	}
}

// Measures the new consumer's latency and resets the node's own to 50 µs.
// Blocks while the consumer answers (up to the kit's timeout); a consumer
// that does not answer counts as having no latency. A slower consumer makes
// the groups of the other outputs larger, and the producer is told.
void Velmor::UpdateLatencyOnConnect(output_jack* record) {
	bigtime_t latency = 0;
	media_node_id timeSource = 0;
	FindLatencyFor(record->output.destination, &latency, &timeSource);
	record->latency = latency;

	const bigtime_t previous = fDownstreamLatency;
	FindMaxLatency();
	fInternalLatency = 50;
	SetEventLatency(AddSaturated(fDownstreamLatency, 50));
	SetBufferDuration(5000);

	EnlargeOwnGroups();
	TellProducerLatency(previous);
}

// The groups stay as large as they are: a later connection may need them
// again, and a smaller group would gain nothing but memory.
void Velmor::UpdateLatencyOnRemove() {
	const bigtime_t previous = fDownstreamLatency;
	FindMaxLatency();
	SetEventLatency(AddSaturated(fDownstreamLatency, fInternalLatency));

	TellProducerLatency(previous);
}

// The producer sends each buffer for the latency it was last told. Without
// word of a slower consumer, every buffer it sends from then on would come
// too late for that consumer and be dropped for every output; without word
// that the slowest left, it would go on sending needlessly early. The new
// latency is what GetLatencyFor now answers. The notice is posted: the node
// does not wait for the producer to read it.
void Velmor::TellProducerLatency(bigtime_t previous) {
	if (fDownstreamLatency == previous)
		return;
	PostLatencyChange();
}

// The kit drops a notification rather than wait when the producer's port is
// full. A latency change is not one to lose, so the fan-out tries again with
// each buffer until one goes through, always with the latency of the moment.
void Velmor::PostLatencyChange() {
	fLatencyUntold = false;
	if (fInput.source == media_source::null)
		return;
	fLatencyUntold = SendLatencyChange(fInput.source, fInput.destination,
	                                   EventLatency()) == B_WOULD_BLOCK;
}

// Control thread; does not block. Always B_OK, or B_BAD_VALUE for NULL.
status_t Velmor::GetLatency(bigtime_t* outLatency) {
	if (outLatency == NULL)
		return B_BAD_VALUE;
	*outLatency = AddSaturated(EventLatency(), SchedulingLatency());
	return B_OK;
}

// B_OK; B_MEDIA_BAD_DESTINATION when `forWhom` is not the input, with
// nothing written; B_BAD_VALUE for NULL outputs.
status_t Velmor::GetLatencyFor(const media_destination& forWhom,
                               bigtime_t* outLatency,
                               media_node_id* outTimeSource) {
	if (!IsValidDest(forWhom))
		return B_MEDIA_BAD_DESTINATION;
	if (outLatency == NULL || outTimeSource == NULL)
		return B_BAD_VALUE;

	*outLatency = EventLatency();
	*outTimeSource = TimeSource()->ID();
	return B_OK;
}

void Velmor::LateNoticeReceived(const media_source& /*what*/, bigtime_t howMuch,
                                bigtime_t /*performanceTime*/) {
	if (RunMode() == B_INCREASE_LATENCY) {
		fInternalLatency = AddSaturated(fInternalLatency, howMuch);
		SetEventLatency(AddSaturated(fInternalLatency, fDownstreamLatency));
	}
	printf("Late notice received. Buffer was %d usecs late\n",
	       static_cast<int32>(howMuch));
}

bigtime_t Velmor::AddSaturated(bigtime_t a, bigtime_t b) {
	bigtime_t sum;
	if (__builtin_add_overflow(a, b, &sum))
		return b > 0 ? INT64_MAX : INT64_MIN;
	return sum;
}

bigtime_t Velmor::SubtractSaturated(bigtime_t a, bigtime_t b) {
	bigtime_t difference;
	if (__builtin_sub_overflow(a, b, &difference))
		return b < 0 ? INT64_MAX : INT64_MIN;
	return difference;
}
