// The Velmor node's work proper: every buffer that reaches the input is
// checked, copied into a fresh buffer for each connected output and sent on;
// output buffer groups are made when first needed, and made larger when a
// slower consumer connects; data-status and stop events take effect here.
//
// Threads: everything here runs on the node's control thread. Waiting for a
// free output buffer or for room in a consumer's port blocks that thread,
// and with it the whole node: offline and recording for as long as it
// takes, in the real-time run modes only while the copy can still be in
// time.
#include "Velmor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "Buffer.h"
#include "MediaRoster.h"
#include "TimeSource.h"
#include "TimedEventQueue.h"

namespace {

// How long one wait for a free output buffer lasts before the node checks
// whether it is being shut down.
constexpr bigtime_t kBufferWaitSlice = 100000;

// In the real-time run modes, an output that has missed every buffer for
// this long (or for kLetGoLatencies times its consumer's latency, when that
// is longer) is let go: its consumer stopped taking buffers.
constexpr bigtime_t kLetGoAfter = 1000000;
constexpr bigtime_t kLetGoLatencies = 4;

bool IsRealTime(BMediaNode::run_mode mode) {
	return mode != BMediaNode::B_OFFLINE && mode != BMediaNode::B_RECORDING;
}

} // namespace

// Delivery rule of the fan-out. Once a buffer has passed the time-source,
// destination and lateness checks, the outputs are served one after another
// in list order, each with its own request, copy and send:
// - an output without a destination (the open one) gets nothing;
// - an output without a group first gets one, sized from the incoming
//   buffer's Size() and counted from the node's downstream latency;
// - offline and recording, where the stream must be exact, the node waits
//   as long as it takes for a free buffer of the output's group and for
//   room in its consumer's port (so a consumer that keeps all of them
//   stalls the node); in the real-time modes it waits only until the copy
//   is due to have left the node for its slowest consumer (the buffer's
//   start time less the node's event latency, which is the largest
//   consumer latency and the node's own), so that an output's wait never
//   makes another's copy late, and an output that skipped the buffer before
//   is not waited for at all until it takes one again;
// - when no buffer came, the group cannot give one at all, the port stayed
//   full or the node is quitting, that output skips this buffer (counted)
//   and the others are still served; an output that skipped every buffer
//   for a second (or four times its consumer's latency, when longer) in a
//   real-time mode is disconnected through the roster and its consumer
//   told, with one line;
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
	if (fLatencyUntold)
		PostLatencyChange();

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
		BBuffer* copy = RequestOutputBuffer(record, header->start_time);
		if (copy == NULL) {
			printf("BBufferGroup did not return a buffer\n");
			CountSkipped(record);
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
			CountSkipped(record);
		} else {
			record->sent++;
			record->skipped_in_a_row = 0;
		}
		record->buffer = NULL;
	}
	if (fLetGo)
		LetGoOfStalledOutputs();
}

void Velmor::CountSkipped(output_jack* record) {
	record->skipped++;
	if (!IsRealTime(RunMode())) {
		record->skipped_in_a_row = 0;
		return;
	}
	const bigtime_t now = system_time();
	if (record->skipped_in_a_row++ == 0) {
		record->skipping_since = now;
		return;
	}
	bigtime_t patience = kLetGoAfter;
	if (record->latency > patience / kLetGoLatencies)
		patience = AddSaturated(record->latency, 0) * kLetGoLatencies;
	if (SubtractSaturated(now, record->skipping_since) >= patience) {
		record->let_go = true;
		fLetGo = true;
	}
}

// The roster runs the node's own Disconnect at once (the record goes) and
// tells the consumer, without waiting for an answer it may never give.
void Velmor::LetGoOfStalledOutputs() {
	fLetGo = false;
	for (int32 i = 0; i < fOutputs.CountItems();) {
		output_jack* record = static_cast<output_jack*>(fOutputs.ItemAt(i));
		if (!record->let_go) {
			i++;
			continue;
		}
		const media_source source = record->output.source;
		const media_destination destination = record->output.destination;
		printf("Velmor: let go of output %d \"%s\" (consumer port %d, "
		       "input %d): it took no buffer for %d ms, %d sent, %d skipped\n",
		       static_cast<int>(source.id), record->output.name,
		       static_cast<int>(destination.port),
		       static_cast<int>(destination.id),
		       static_cast<int>(
		           SubtractSaturated(system_time(), record->skipping_since) /
		           1000),
		       static_cast<int>(record->sent),
		       static_cast<int>(record->skipped));
		record->let_go = false;
		BMediaRoster::Roster()->Disconnect(ID(), source, 0, destination);
		if (fOutputs.ItemAt(i) == record)
			i++;
	}
}

// Buffers reach the node as early as its slowest consumer needs them
// (fDownstreamLatency ahead of their start times), and a consumer that plays
// out keeps each copy until its start time. So every output, however small
// its own consumer's latency, may hold a downstream latency's worth of
// copies at once; a group counted from the output's own latency would make
// the node wait for its consumer until the next buffer is late for the
// slowest one. A latency of L µs needs L / (B + 1) + 1 buffers of the
// buffer duration B, L taken as a 32-bit value: the one over the quotient
// leaves up to a buffer duration for consumers that wake late. When the
// input's raw audio says that a buffer of `size` bytes lasts a shorter D,
// buffers come more often and more of them are held at once: then the count
// is (L + B - D) / (D + 1) + 1, which keeps the same allowance of about B.
// When a buffer lasts a longer D, a copy is held for L and the allowance
// of B from one buffer to the next, which may span two of them: the count
// is then at least (L + B) / (D + 1) + 1, so that a consumer that wakes up
// to about B late still finds its copy in time (one buffer would leave it
// D - L). A group always gets at least one buffer (a negative latency would give
// none, and the fan-out would wait for one forever) and at most as many as
// a group can have.
int32 Velmor::OwnGroupCount(uint32 size) const {
	const bigtime_t latency = static_cast<int32>(fDownstreamLatency);
	const bigtime_t nominal = BufferDuration();
	bigtime_t duration = nominal;
	bigtime_t allowance = 0;
	const bigtime_t audio = InputBufferDuration(size);
	if (audio > 0 && audio < nominal) {
		duration = audio;
		allowance = nominal - audio;
	}
	bigtime_t divisor = AddSaturated(duration, 1);
	if (divisor < 1)
		divisor = 1;
	int64 count = AddSaturated(latency, allowance) / divisor + 1;
	if (audio > nominal)
		count = std::max<int64>(
		    count, AddSaturated(latency, nominal) / AddSaturated(audio, 1) + 1);
	return static_cast<int32>(
	    std::clamp<int64>(count, 1, BBufferGroup::kMaxBuffersPerGroup));
}

// The format's own buffer size counts before the buffer's capacity; 0 when
// the input does not carry raw audio of a known rate, channel count and
// sample size.
bigtime_t Velmor::InputBufferDuration(uint32 size) const {
	if (fInputFormat.type != B_MEDIA_RAW_AUDIO)
		return 0;
	const media_raw_audio_format& audio = fInputFormat.u.raw_audio;
	const uint32 sampleSize =
	    audio.format & media_raw_audio_format::B_AUDIO_SIZE_MASK;
	if (!(audio.frame_rate > 0) || audio.channel_count == 0 || sampleSize == 0)
		return 0;
	const double bytes =
	    audio.buffer_size != 0 ? double(audio.buffer_size) : double(size);
	const double duration = bytes / (double(audio.channel_count) * sampleSize) *
	                        1000000.0 / audio.frame_rate;
	if (!(duration >= 1))
		return 1;
	if (duration >= 1e15)
		return 0;
	return static_cast<bigtime_t>(duration);
}

void Velmor::AllocateBuffers(output_jack* record, uint32 size) {
	if (record == NULL)
		return;

	delete record->buffer_group;
	record->buffer_group = new (std::nothrow)
	    BBufferGroup(size, OwnGroupCount(size), B_ANY_ADDRESS, B_FULL_LOCK);
	record->buffer_size = size;
	record->own_group = true;
}

// A slower consumer made the downstream latency grow: the groups the node
// made for the other outputs are now too small (see OwnGroupCount). Each is
// replaced by a larger one of the same buffer size. Copies of the old group
// that consumers still hold stay valid until they recycle them, and its
// memory goes with the last of them, so nothing here waits. When the larger
// group cannot be made, the old one stays.
void Velmor::EnlargeOwnGroups() {
	for (int32 i = 0; i < fOutputs.CountItems(); i++) {
		output_jack* record = static_cast<output_jack*>(fOutputs.ItemAt(i));
		if (!record->own_group || record->buffer_group == NULL)
			continue;
		const int32 count = OwnGroupCount(record->buffer_size);
		int32 have = 0;
		if (record->buffer_group->CountBuffers(&have) == B_OK && have >= count)
			continue;

		BBufferGroup* larger = new (std::nothrow) BBufferGroup(
		    record->buffer_size, count, B_ANY_ADDRESS, B_FULL_LOCK);
		if (larger == NULL || larger->InitCheck() != B_OK) {
			delete larger;
			continue;
		}
		delete record->buffer_group;
		record->buffer_group = larger;
	}
}

BBuffer* Velmor::RequestOutputBuffer(output_jack* record,
                                     bigtime_t startTime) {
	BBufferGroup* group = record->buffer_group;
	if (group == NULL)
		return NULL;

	BBuffer* buffer = group->RequestBuffer(record->buffer_size, 0);
	if (buffer != NULL || group->RequestError() != B_TIMED_OUT)
		return buffer;

	// An output that skipped the buffer before is not waited for again
	// until it takes one: a consumer that stopped costs one wait, not one
	// for every buffer.
	const bool realTime = IsRealTime(RunMode());
	if (realTime && record->skipped_in_a_row > 0)
		return NULL;
	const bigtime_t deadline =
	    realTime ? TimeSource()->RealTimeFor(startTime, EventLatency()) : 0;
	for (;;) {
		bigtime_t wait = kBufferWaitSlice;
		if (realTime) {
			const bigtime_t left = SubtractSaturated(deadline, system_time());
			if (left <= 0)
				return NULL;
			wait = std::min(wait, left);
		}
		buffer = group->RequestBuffer(record->buffer_size, wait);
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
