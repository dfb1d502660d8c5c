// The consumer half of the host's sinks; see HostSink.h. Every function
// here runs on the node's control thread, except the constructor and
// destructor (the host's thread, before the thread starts and after it
// stopped).
#include "HostSink.h"

#include "HostSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "BufferGroup.h"
#include "TimeSource.h"
#include "TimedEventQueue.h"

namespace {

// Buffers a sink that does not play out asks for: enough for the producer
// to run a few buffers ahead of it, within kMaxGroupBytes.
constexpr int64 kQueuedBuffers = 64;
constexpr int64 kMaxGroupBytes = 1 << 20;

} // namespace

HostSink::HostSink(const media_raw_audio_format& format, bigtime_t latency,
                   bool playOut, std::shared_ptr<StreamTally> tally)
    : BMediaEventLooper(), BBufferConsumer(B_MEDIA_RAW_AUDIO), fFormat(format),
      fFrameSize(0), fLatency(latency), fPlayOut(playOut),
      fConsumeFailed(false), fTally(std::move(tally)) {
	fInput.source = media_source::null;
	fInput.destination = media_destination(ControlPort(), 0);
	fInput.format = OwnFormat();
	copy_media_name(fInput.name, Name());
}

HostSink::~HostSink() {
	Quit();
}

BMediaAddOn* HostSink::AddOn(int32*) const {
	// Made by the host itself, not by an add-on.
	return NULL;
}

void HostSink::NodeRegistered() {
	// A stream in real time runs its thread under the system's real-time
	// scheduling where it may (see SetPriority); offline it never does.
	SetPriority(B_URGENT_PRIORITY);
	BMediaEventLooper::NodeRegistered();
	fInput.node = Node();
}

void HostSink::HandleEvent(const media_timed_event* event, bigtime_t, bool) {
	switch (event->type) {
	case BTimedEventQueue::B_HANDLE_BUFFER:
		PlayBuffer(static_cast<BBuffer*>(event->pointer));
		break;
	case BTimedEventQueue::B_STOP:
		// Buffers not yet played go back to their group unplayed.
		EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true,
		                          BTimedEventQueue::B_HANDLE_BUFFER);
		break;
	default:
		break;
	}
}

media_format HostSink::OwnFormat() const {
	media_format format;
	format.type = B_MEDIA_RAW_AUDIO;
	format.u.raw_audio = fFormat;
	return format;
}

status_t HostSink::AcceptFormat(const media_destination& destination,
                                media_format* format) {
	if (destination != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	if (format == NULL)
		return B_BAD_VALUE;
	media_format own = OwnFormat();
	if (format->type == B_MEDIA_UNKNOWN_TYPE) {
		*format = own;
		return B_OK;
	}
	if (!format_is_compatible(*format, own)) {
		*format = own;
		return B_MEDIA_BAD_FORMAT;
	}
	// Fill in what the proposal left open with what we need.
	media_raw_audio_format& audio = format->u.raw_audio;
	if (audio.frame_rate == 0)
		audio.frame_rate = fFormat.frame_rate;
	if (audio.channel_count == 0)
		audio.channel_count = fFormat.channel_count;
	if (audio.format == 0)
		audio.format = fFormat.format;
	if (audio.byte_order == 0)
		audio.byte_order = fFormat.byte_order;
	if (audio.buffer_size == 0)
		audio.buffer_size = fFormat.buffer_size;
	return B_OK;
}

status_t HostSink::GetNextInput(int32* cookie, media_input* outInput) {
	if (cookie == NULL || outInput == NULL || *cookie != 0)
		return B_BAD_INDEX;
	*outInput = fInput;
	*cookie = 1;
	return B_OK;
}

void HostSink::DisposeInputCookie(int32) {}

void HostSink::BufferReceived(BBuffer* buffer) {
	if (buffer == NULL)
		return;
	if (buffer->Header()->destination != fInput.destination.id) {
		buffer->Recycle();
		return;
	}
	if (fPlayOut) {
		media_timed_event event(buffer->Header()->start_time,
		                        BTimedEventQueue::B_HANDLE_BUFFER, buffer,
		                        BTimedEventQueue::B_RECYCLE_BUFFER);
		if (EventQueue()->AddEvent(event) == B_OK)
			return;
	}
	PlayBuffer(buffer);
}

void HostSink::PlayBuffer(BBuffer* buffer) {
	if (buffer == NULL)
		return;
	const void* data = buffer->Data();
	size_t size = buffer->SizeUsed();
	double duration = 0;
	if (fFrameSize > 0 && fFormat.frame_rate > 0)
		duration = double(size / fFrameSize) * 1e6 / fFormat.frame_rate;
	fTally->NoteStart(buffer->Header()->start_time, duration);
	fTally->Add(data, size);
	if (!fConsumeFailed && !Consume(data, size, fFrameSize, fTally.get()))
		fConsumeFailed = true;
	buffer->Recycle();
}

void HostSink::ProducerDataStatus(const media_destination&, int32, bigtime_t) {
	// The sink plays what comes, whatever the producer says of it.
}

status_t HostSink::GetLatencyFor(const media_destination& forWhom,
                                 bigtime_t* outLatency,
                                 media_node_id* outTimeSource) {
	if (forWhom != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	if (outLatency == NULL || outTimeSource == NULL)
		return B_BAD_VALUE;
	*outLatency = fLatency;
	*outTimeSource = TimeSource()->ID();
	return B_OK;
}

status_t HostSink::Connected(const media_source& producer,
                             const media_destination& where,
                             const media_format& withFormat,
                             media_input* outInput) {
	if (where != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	if (withFormat.type != B_MEDIA_RAW_AUDIO ||
	    !format_is_compatible(withFormat, OwnFormat()))
		return B_MEDIA_BAD_FORMAT;
	fInput.source = producer;
	fInput.format = withFormat;
	fFormat = withFormat.u.raw_audio;
	fFrameSize = fFormat.channel_count *
	             (fFormat.format & media_raw_audio_format::B_AUDIO_SIZE_MASK);
	if (outInput != NULL)
		*outInput = fInput;
	HandOverBuffers(producer, where);
	return B_OK;
}

// A sink that gets no group of its own still works: the producer then uses
// its own buffers.
//
// A sink that plays out hands over nothing. It holds each buffer until its
// start time, and buffers reach it as early as the slowest consumer beside
// it needs, which this sink cannot know (and which grows when a slower one
// attaches later); a group sized from its own latency would then run dry and
// make the producer late for every output. The producer's own groups are
// sized from that slowest consumer, and grow with it.
void HostSink::HandOverBuffers(const media_source& producer,
                               const media_destination& where) {
	const size_t size = fFormat.buffer_size;
	if (size == 0 || fPlayOut)
		return;
	const int64 count = std::clamp<int64>(
	    kMaxGroupBytes / static_cast<int64>(size), 2, kQueuedBuffers);

	BBufferGroup* group = new BBufferGroup(size, static_cast<int32>(count));
	if (group->InitCheck() != B_OK) {
		delete group;
		return;
	}
	const status_t status = SetOutputBuffersFor(producer, where, group);
	// The producer owns the group once it took it. It may still take it
	// after a request that timed out, so only a refusal gives it back. A
	// refusal costs nothing but speed: the producer then uses its own
	// buffers, as it must for a sink in another process, so it is not
	// reported (the kit's debug lines say why it was refused).
	if (status != B_OK && status != B_TIMED_OUT)
		delete group;
}

void HostSink::Disconnected(const media_source&,
                            const media_destination& where) {
	if (where == fInput.destination && fInput.source != media_source::null) {
		fInput.source = media_source::null;
		fTally->SetDisconnected();
	}
}

status_t HostSink::FormatChanged(const media_source&, const media_destination&,
                                 int32, const media_format&) {
	// The format is fixed for the connection's life.
	return B_ERROR;
}
