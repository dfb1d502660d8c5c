// The Velmor node's work proper: every buffer that reaches the input is
// checked, copied into a fresh buffer for each connected output and sent on;
// output buffer groups are made when first needed; data-status and stop
// events take effect here.
//
// Threads: everything here runs on the node's control thread. Waiting for a
// free output buffer blocks that thread, and with it the whole node.
#include "Velmor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "Buffer.h"
#include "TimeSource.h"
#include "TimedEventQueue.h"

namespace {

// How long one wait for a free output buffer lasts before the node checks
// whether it is being shut down. The wait as a whole has no limit.
constexpr bigtime_t kBufferWaitSlice = 100000;

} // namespace

// Delivery rule of the fan-out. Once a buffer has passed the time-source,
// destination and lateness checks, the outputs are served one after another
// in list order, each with its own request, copy and send:
// - an output without a destination (the open one) gets nothing;
// - an output without a group first gets one, sized from the incoming
//   buffer's Size() and counted from its latency;
// - the node waits as long as it takes for a free buffer of the output's
//   group (so a consumer that keeps all of them stalls the node), and gives
//   up only when the group cannot give one at all or the node is quitting:
//   then that output misses this buffer and the others are still served;
// - the copy holds the incoming data, never more than either buffer's
//   Size(), with the incoming type, start time and time source, and its
//   size_used says how many bytes were copied;
// - a send that fails recycles that copy; the other outputs are unaffected.
// Whatever happened, the incoming buffer is recycled exactly once, at the
// end, after the offline pull for the next one.
//
// Control thread; may block (see above).
void Velmor::BufferReceived(BBuffer* buffer) {
	if (buffer == NULL)
		return;

	const media_header* header = buffer->Header();
	if (header->time_source != TimeSource()->ID()) {
		printf("Timesource Mismatch\n");
		buffer->Recycle();
		return;
	}

	if (header->destination == fInput.destination.id && !IsLate(header))
		FanOut(buffer);

	if (RunMode() == B_OFFLINE && fDataStatus == B_DATA_AVAILABLE)
		RequestAdditionalBuffer(fInput.source, buffer, NULL);

	buffer->Recycle();
}

// A buffer is late when it can no longer reach the slowest consumer by its
// start time. Offline and recording, nothing is ever late. A late buffer is
// reported to the producer.
bool Velmor::IsLate(const media_header* header) {
	const run_mode mode = RunMode();
	if (mode == B_OFFLINE || mode == B_RECORDING)
		return false;

	const bigtime_t howEarly = SubtractSaturated(
	    SubtractSaturated(header->start_time, fDownstreamLatency),
	    TimeSource()->Now());
	if (howEarly >= 0)
		return false;

	const bigtime_t lateness = SubtractSaturated(0, howEarly);
	printf("Received buffer %d usecs late from %s\n",
	       static_cast<int32>(lateness), fInput.name);
	NotifyLateProducer(fInput.source, lateness, header->start_time);
	return true;
}

void Velmor::FanOut(BBuffer* buffer) {
	const media_header* header = buffer->Header();
	const size_t available =
	    std::min<size_t>(buffer->SizeUsed(), buffer->Size());
	const int32 count = fOutputs.CountItems();
	for (int32 i = 0; i < count; i++) {
		output_jack* record = static_cast<output_jack*>(fOutputs.ItemAt(i));
		if (record == NULL)
			break;
		if (record->output.destination == media_destination::null)
			continue;

		if (record->buffer_group == NULL) {
			AllocateBuffers(record, buffer->Size());
			printf("Invalid buffergroup - allocating new buffers\n");
		}
		BBuffer* copy = RequestOutputBuffer(record);
		if (copy == NULL) {
			printf("BBufferGroup did not return a buffer\n");
			continue;
		}

		record->buffer = copy;
		const size_t used = std::min(available, copy->Size());
		memcpy(copy->Data(), buffer->Data(), used);
		media_header* copyHeader = copy->Header();
		copyHeader->type = header->type;
		copyHeader->size_used = static_cast<uint32>(used);
		copyHeader->time_source = header->time_source;
		copyHeader->start_time = header->start_time;

		if (SendBuffer(copy, record->output.destination) < 0) {
			printf("Error sending buffer\n");
			copy->Recycle();
		}
		record->buffer = NULL;
	}
}

// A latency of L µs needs L / (buffer duration + 1) + 1 buffers in flight.
// A group always gets at least one buffer (a negative latency would give
// none, and the fan-out would wait for one forever) and at most as many as
// a group can have.
void Velmor::AllocateBuffers(output_jack* record, uint32 size) {
	if (record == NULL)
		return;

	bigtime_t divisor = AddSaturated(BufferDuration(), 1);
	if (divisor < 1)
		divisor = 1;
	int64 count =
	    static_cast<int64>(static_cast<int32>(record->latency)) / divisor + 1;
	count = std::clamp<int64>(count, 1, BBufferGroup::kMaxBuffersPerGroup);

	delete record->buffer_group;
	record->buffer_group = new (std::nothrow) BBufferGroup(
	    size, static_cast<int32>(count), B_ANY_ADDRESS, B_FULL_LOCK);
	record->buffer_size = size;
}

BBuffer* Velmor::RequestOutputBuffer(output_jack* record) {
	BBufferGroup* group = record->buffer_group;
	if (group == NULL)
		return NULL;

	for (;;) {
		BBuffer* buffer =
		    group->RequestBuffer(record->buffer_size, kBufferWaitSlice);
		if (buffer != NULL)
			return buffer;
		if (group->RequestError() != B_TIMED_OUT)
			return NULL;
		const int32 state = RunState();
		if (state == B_QUITTING || state == B_TERMINATED)
			return NULL;
	}
}

// Control thread; does not block.
void Velmor::HandleEvent(const media_timed_event* event, bigtime_t /*lateness*/,
                         bool /*realTime*/) {
	if (event == NULL)
		return;

	switch (event->type) {
	case BTimedEventQueue::B_START:
		break;
	case BTimedEventQueue::B_STOP:
		// Buffers queued for handling go; every other event stays.
		EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true,
		                          BTimedEventQueue::B_HANDLE_BUFFER);
		break;
	case BTimedEventQueue::B_DATA_STATUS:
		fDataStatus = event->data;
		break;
	default:
		break;
	}
}

// The status takes effect when its event comes due, in order with the
// buffers around it.
void Velmor::ProducerDataStatus(const media_destination& forWhom, int32 status,
                                bigtime_t atPerformanceTime) {
	if (!IsValidDest(forWhom))
		return;

	media_timed_event event(atPerformanceTime, BTimedEventQueue::B_DATA_STATUS,
	                        NULL, BTimedEventQueue::B_NO_CLEANUP, status, 0,
	                        NULL, 0);
	EventQueue()->AddEvent(event);
}
