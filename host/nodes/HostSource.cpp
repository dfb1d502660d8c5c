// The producer half of the host's sources; see HostSource.h. Every function
// here runs on the node's control thread, except the constructor and
// destructor (the host's thread, before the thread starts and after it
// stopped).
#include "HostSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "TimeSource.h"
#include "TimedEventQueue.h"

void copy_media_name(char* to, const char* from) {
	size_t length = strnlen(from, B_MEDIA_NAME_LENGTH - 1);
	memcpy(to, from, length);
	to[length] = '\0';
}

media_format host_audio_format(float rate, uint32 channels, uint32 sampleFormat,
                               int32 framesPerBuffer) {
	media_format format;
	format.type = B_MEDIA_RAW_AUDIO;
	format.u.raw_audio = media_raw_audio_format::wildcard;
	format.u.raw_audio.frame_rate = rate;
	format.u.raw_audio.channel_count = channels;
	format.u.raw_audio.format = sampleFormat;
	format.u.raw_audio.byte_order = B_MEDIA_HOST_ENDIAN;
	format.u.raw_audio.buffer_size =
	    static_cast<size_t>(framesPerBuffer) * channels *
	    (sampleFormat & media_raw_audio_format::B_AUDIO_SIZE_MASK);
	return format;
}

HostSource::HostSource(const media_format& format,
                       std::shared_ptr<SourceTally> tally)
    : BMediaEventLooper(), BBufferProducer(B_MEDIA_RAW_AUDIO), fFormat(format),
      fFrameSize(format.u.raw_audio.channel_count *
                 (format.u.raw_audio.format &
                  media_raw_audio_format::B_AUDIO_SIZE_MASK)),
      fFramesPerBuffer(0), fLatency(0), fLateAllowance(), fBufferGroup(NULL),
      fOutputEnabled(true), fStreaming(false), fEnded(false), fStreamStart(0),
      fFramesSent(0), fPending(NULL), fPendingFrames(0), fMakeTime(0),
      fLastMakeTime(0), fWaitingSince(0), fTally(std::move(tally)) {
	// A move is noted on the way of a buffer: its room is made here.
	fMoves.reserve(kMostMoves);
	fFramesPerBuffer =
	    fFrameSize == 0
	        ? 0
	        : static_cast<int64>(format.u.raw_audio.buffer_size / fFrameSize);

	fOutput.source = media_source(ControlPort(), 0);
	fOutput.destination = media_destination::null;
	fOutput.format = fFormat;
	copy_media_name(fOutput.name, Name());

	SetBufferDuration(static_cast<bigtime_t>(fFramesPerBuffer * 1000000.0 /
	                                         format.u.raw_audio.frame_rate));
}

HostSource::~HostSource() {
	Quit();
	RecyclePending();
	delete fBufferGroup;
}

BMediaAddOn* HostSource::AddOn(int32*) const {
	// Made by the host itself, not by an add-on.
	return NULL;
}

void HostSource::NodeRegistered() {
	// A stream in real time runs its thread under the system's real-time
	// scheduling where it may (see SetPriority); offline it never does.
	SetPriority(B_URGENT_PRIORITY);
	BMediaEventLooper::NodeRegistered();
	fOutput.node = Node();
}

void HostSource::HandleEvent(const media_timed_event* event, bigtime_t, bool) {
	switch (event->type) {
	case BTimedEventQueue::B_START:
		BeginStream(event->event_time);
		break;
	case BTimedEventQueue::B_STOP:
		EndStream(event->event_time);
		break;
	case kSendBufferEvent:
	case kRetryBufferEvent:
		SendNextBuffer();
		if (fStreaming && fWaitingSince == 0)
			ScheduleNextBuffer();
		break;
	default:
		break;
	}
}

// #pragma mark - Formats and connection

bool HostSource::AcceptsFormat(const media_format& format) const {
	// An unknown type is a wildcard for the whole format.
	return format.type == B_MEDIA_UNKNOWN_TYPE ||
	       format_is_compatible(format, fFormat);
}

status_t HostSource::FormatSuggestionRequested(media_type type, int32,
                                               media_format* format) {
	if (format == NULL)
		return B_BAD_VALUE;
	*format = fFormat;
	if (type != B_MEDIA_RAW_AUDIO && type != B_MEDIA_UNKNOWN_TYPE)
		return B_MEDIA_BAD_FORMAT;
	return B_OK;
}

status_t HostSource::FormatProposal(const media_source& output,
                                    media_format* format) {
	if (output != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	if (format == NULL)
		return B_BAD_VALUE;
	bool acceptable = AcceptsFormat(*format);
	*format = fFormat;
	return acceptable ? B_OK : B_MEDIA_BAD_FORMAT;
}

status_t HostSource::FormatChangeRequested(const media_source&,
                                           const media_destination&,
                                           media_format*, int32*) {
	// The format is fixed for the node's life.
	return B_ERROR;
}

status_t HostSource::GetNextOutput(int32* cookie, media_output* outOutput) {
	if (cookie == NULL || outOutput == NULL || *cookie != 0)
		return B_BAD_INDEX;
	*outOutput = fOutput;
	*cookie = 1;
	return B_OK;
}

status_t HostSource::DisposeOutputCookie(int32) {
	return B_OK;
}

status_t HostSource::SetBufferGroup(const media_source& forSource,
                                    BBufferGroup* group) {
	if (forSource != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	if (group == fBufferGroup)
		return B_OK;
	RecyclePending();
	// Buffers of the old group that are still out stay valid until they
	// are recycled.
	delete fBufferGroup;
	fBufferGroup = group;
	return B_OK;
}

status_t HostSource::PrepareToConnect(const media_source& what,
                                      const media_destination& where,
                                      media_format* format,
                                      media_source* outSource, char* outName) {
	if (what != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	if (fOutput.destination != media_destination::null)
		return B_MEDIA_ALREADY_CONNECTED;
	if (where == media_destination::null || format == NULL ||
	    outSource == NULL || outName == NULL)
		return B_BAD_VALUE;
	if (!AcceptsFormat(*format))
		return B_MEDIA_BAD_FORMAT;
	*format = fFormat;
	fOutput.destination = where;
	fOutput.format = fFormat;
	*outSource = fOutput.source;
	copy_media_name(outName, fOutput.name);
	return B_OK;
}

void HostSource::Connect(status_t error, const media_source& source,
                         const media_destination& destination,
                         const media_format& format, char* ioName) {
	if (source != fOutput.source)
		return;
	if (error != B_OK) {
		fOutput.destination = media_destination::null;
		fOutput.format = fFormat;
		return;
	}
	fOutput.destination = destination;
	fOutput.format = format;
	if (ioName != NULL) {
		copy_media_name(ioName, fOutput.name);
	}
	bigtime_t latency = 0;
	media_node_id timeSource = -1;
	if (FindLatencyFor(destination, &latency, &timeSource) == B_OK)
		fLatency = latency;
}

void HostSource::Disconnect(const media_source& what,
                            const media_destination& where) {
	if (what != fOutput.source || where != fOutput.destination)
		return;
	if (fStreaming)
		EndStream(TimeSource()->Now());
	fOutput.destination = media_destination::null;
	fOutput.format = fFormat;
	RecyclePending();
	delete fBufferGroup;
	fBufferGroup = NULL;
}

void HostSource::DelayStream(bigtime_t by) {
	if (by <= 0 || !fStreaming)
		return;
	NoteMove(StartTimeAfter(fFramesSent), by);
	fStreamStart += by;
	fTally->SetNextStartTime(StartTimeAfter(fFramesSent));
}

void HostSource::NoteMove(bigtime_t from, bigtime_t by) {
	if (by > 0 && fMoves.size() < kMostMoves)
		fMoves.push_back(stream_move{from, by});
}

status_t HostSource::HandleMessage(int32 message, const void* data,
                                   size_t size) {
	if (message != kStreamMovesRequest)
		return BMediaNode::HandleMessage(message, data, size);
	stream_moves_request request;
	if (size != sizeof(request))
		return B_BAD_VALUE;
	memcpy(&request, data, sizeof(request));
	stream_moves_reply reply{};
	reply.total = static_cast<int32>(fMoves.size());
	for (size_t i = size_t(std::max<int32>(request.first, 0));
	     i < fMoves.size() && reply.count < kStreamMovesPerReply; i++)
		reply.moves[reply.count++] = fMoves[i];
	// An answer never holds this thread: a full reply port loses it, and
	// the asker gives up.
	write_port_etc(request.reply_port, kStreamMovesReply, &reply,
	               sizeof(reply), B_RELATIVE_TIMEOUT, 0);
	return B_OK;
}

void HostSource::LateNoticeReceived(const media_source& what, bigtime_t howMuch,
                                    bigtime_t) {
	if (what != fOutput.source)
		return;
	fTally->AddLateNotice(howMuch);
	if (howMuch <= 0)
		return;
	if (RunMode() == B_INCREASE_LATENCY)
		fLatency += howMuch;
	else if (RunMode() != B_RECORDING && RunMode() != B_OFFLINE)
		// Enough for a buffer as late as this one, however many in flight
		// were: the allowance takes the largest lateness, not their sum.
		fLateAllowance.Raise(howMuch, kSendAheadLimit);
}

void HostSource::EnableOutput(const media_source& what, bool enabled, int32*) {
	if (what == fOutput.source)
		fOutputEnabled = enabled;
}

void HostSource::AdditionalBufferRequested(const media_source& source,
                                           media_buffer_id, bigtime_t,
                                           const media_seek_tag*) {
	if (source != fOutput.source || !fStreaming || RunMode() != B_OFFLINE)
		return;
	SendNextBuffer();
}

// From the next buffer on, each buffer leaves for the new latency. A latency
// that grew may leave the next buffer too little time to arrive before its
// start time less that latency: it would be dropped as late for every
// consumer. Then the rest of the stream moves later by what is missing, as
// when the stream starts, so that nothing is lost, only delayed.
void HostSource::LatencyChanged(const media_source& source,
                                const media_destination& destination,
                                bigtime_t newLatency, uint32) {
	if (source != fOutput.source || destination != fOutput.destination ||
	    newLatency < 0)
		return;
	fLatency = newLatency;
	if (!fStreaming || RunMode() == B_OFFLINE)
		return;

	const bigtime_t earliest = TimeSource()->Now() + fLatency + SendAhead();
	const bigtime_t next = StartTimeAfter(fFramesSent);
	if (next < earliest) {
		NoteMove(next, earliest - next);
		fStreamStart += earliest - next;
		fTally->SetNextStartTime(StartTimeAfter(fFramesSent));
	}
	// While the source looks for a free buffer, that look sends the next
	// one and schedules the one after it.
	if (fWaitingSince != 0)
		return;
	EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true,
	                          kSendBufferEvent);
	ScheduleNextBuffer();
}

// #pragma mark - Streaming

void HostSource::BeginStream(bigtime_t performanceTime) {
	// One stream per node: a start after the end changes nothing.
	if (fStreaming || fEnded)
		return;
	if (fOutput.destination == media_destination::null) {
		fTally->Fail(std::string(Name()) + " was started unconnected");
		return;
	}
	// The consumer's latency may have grown since we connected: it takes
	// its own consumers' latencies as they connect.
	bigtime_t latency = 0;
	media_node_id timeSource = -1;
	if (FindLatencyFor(fOutput.destination, &latency, &timeSource) == B_OK &&
	    latency > fLatency)
		fLatency = latency;

	if (fBufferGroup == NULL) {
		// Enough buffers for every one in flight downstream, and a few over.
		bigtime_t duration = std::max<bigtime_t>(BufferDuration(), 1);
		int64 count = (fLatency + kSendAheadCeiling) / duration + 4;
		count = std::clamp<int64>(count, 4, 256);
		if (RunMode() == B_OFFLINE)
			count = std::max<int64>(
			    count, offline_source_buffers(fFormat.u.raw_audio.buffer_size));
		fBufferGroup = new BBufferGroup(fFormat.u.raw_audio.buffer_size,
		                                static_cast<int32>(count));
		if (fBufferGroup->InitCheck() != B_OK) {
			fTally->Fail(std::string(Name()) + ": cannot make buffers: " +
			             strerror_kit(fBufferGroup->InitCheck()));
			delete fBufferGroup;
			fBufferGroup = NULL;
			return;
		}
	}

	fFramesSent = 0;
	fWaitingSince = 0;
	fStreaming = true;
	fStreamStart = performanceTime;
	bool waiting = false;
	if (RunMode() != B_OFFLINE) {
		// The first buffer is made now, so that the start leaves time for
		// making it and we know how long making one takes.
		if (MakesAhead())
			fPending = MakeBuffer(&fPendingFrames, &waiting);
		bigtime_t earliest = TimeSource()->Now() + fLatency + SendAhead();
		fStreamStart = std::max(fStreamStart, earliest);
	}
	fTally->SetStarted(fStreamStart);
	SendDataStatus(B_DATA_AVAILABLE, fOutput.destination, performanceTime);

	if (RunMode() == B_OFFLINE) {
		const int32 ahead =
		    offline_buffers_ahead(fFormat.u.raw_audio.buffer_size);
		for (int32 i = 0; i < ahead && fStreaming; i++)
			SendNextBuffer();
	} else if (fPending == NULL && !waiting && MakesAhead())
		EndStream(fStreamStart);
	else if (!waiting)
		ScheduleNextBuffer();
	// Else the look for a free buffer sends the first one.
}

bigtime_t HostSource::HandOffAllowance() const {
	const bigtime_t floor = BufferDuration() / kSendAheadFloorShare;
	bigtime_t scheduling = SchedulingLatency();
	if (const BMediaEventLooper* consumer =
	        fConsumerLooper.load(std::memory_order_acquire))
		scheduling = std::max(scheduling, consumer->SchedulingLatency());
	const bigtime_t measured = std::clamp<bigtime_t>(
	    2 * scheduling, std::min(floor, kSendAheadCeiling), kSendAheadCeiling);
	return std::min(measured + fLateAllowance.value, kSendAheadLimit);
}

bigtime_t HostSource::SendAhead() const {
	if (fPending != NULL || !MakesAhead())
		return HandOffAllowance();
	// Made when it is sent: half as much again as the longest making took,
	// for the machine's moods.
	return HandOffAllowance() + fMakeTime + fMakeTime / 2;
}

void HostSource::RecyclePending() {
	if (fPending != NULL)
		fPending->Recycle();
	fPending = NULL;
}

void HostSource::ScheduleNextBuffer() {
	bigtime_t sendAt = StartTimeAfter(fFramesSent) - fLatency - SendAhead();
	media_timed_event event(sendAt, kSendBufferEvent);
	if (EventQueue()->AddEvent(event) != B_OK) {
		fTally->Fail(std::string(Name()) + ": cannot queue the next buffer");
		EndStream(TimeSource()->Now());
	}
}

BBuffer* HostSource::MakeBuffer(int64* frames, bool* waiting) {
	*frames = 0;
	*waiting = false;
	bool offline = RunMode() == B_OFFLINE;
	BBuffer* buffer = fBufferGroup->RequestBuffer(
	    fFormat.u.raw_audio.buffer_size, offline ? kBufferTimeout : 0);
	if (buffer == NULL) {
		bigtime_t now = system_time();
		if (!offline && fWaitingSince == 0)
			fWaitingSince = now;
		if (offline || now - fWaitingSince >= kBufferTimeout) {
			fTally->Fail(std::string(Name()) +
			             ": no buffer came back in time (" +
			             strerror_kit(fBufferGroup->RequestError()) + ")");
			fWaitingSince = 0;
			return NULL;
		}
		// Back to the control loop, which reads the port until we look
		// again.
		bigtime_t retryAt = TimeSource()->Now() + kBufferRetry +
		                    EventLatency() + SchedulingLatency();
		if (EventQueue()->AddEvent(
		        media_timed_event(retryAt, kRetryBufferEvent)) != B_OK) {
			fTally->Fail(std::string(Name()) +
			             ": cannot queue a look for a free buffer");
			fWaitingSince = 0;
			return NULL;
		}
		*waiting = true;
		return NULL;
	}
	fWaitingSince = 0;
	return FillBuffer(buffer, frames);
}

BBuffer* HostSource::FillBuffer(BBuffer* buffer, int64* frames) {
	// How long making a buffer takes only matters to when real-time
	// buffers leave; offline nothing is timed.
	const bool timed = RunMode() != B_OFFLINE;
	const bigtime_t began = timed ? system_time() : 0;
	*frames = FillFrames(buffer->Data(), fFramesPerBuffer, fTally.get());
	if (*frames <= 0) {
		buffer->Recycle();
		return NULL;
	}
	size_t size = static_cast<size_t>(*frames) * fFrameSize;
	media_header* header = buffer->Header();
	header->type = B_MEDIA_RAW_AUDIO;
	header->size_used = static_cast<uint32>(size);
	if (timed) {
		fLastMakeTime = system_time() - began;
		fMakeTime = std::max(fMakeTime, fLastMakeTime);
	}
	return buffer;
}

void HostSource::SendNextBuffer() {
	if (!fStreaming || fBufferGroup == NULL)
		return;
	int64 frames = fPendingFrames;
	BBuffer* buffer = fPending;
	fPending = NULL;
	if (buffer == NULL) {
		bool waiting = false;
		buffer = MakeBuffer(&frames, &waiting);
		if (waiting)
			return;
	}
	if (buffer == NULL) {
		EndStream(StartTimeAfter(fFramesSent));
		return;
	}

	media_header* header = buffer->Header();
	header->start_time = StartTimeAfter(fFramesSent);
	header->time_source = TimeSource()->ID();
	// Counted before it leaves (once sent the buffer is the consumer's),
	// and only then: a buffer made ahead that the stream's end recycles
	// never counts. Counting is part of what making the buffer costs.
	const bool timed = RunMode() != B_OFFLINE;
	const bigtime_t countBegan = timed ? system_time() : 0;
	fTally->Add(buffer->Data(), header->size_used);
	if (timed)
		fMakeTime =
		    std::max(fMakeTime, fLastMakeTime + (system_time() - countBegan));
	fFramesSent += frames;
	fTally->AddFrames(frames);
	fTally->SetNextStartTime(StartTimeAfter(fFramesSent));

	if (RunMode() != B_OFFLINE) {
		fLateAllowance.BufferSent();
		fTally->NoteSendAhead(HandOffAllowance(),
		                      header->start_time - fLatency -
		                          TimeSource()->Now());
	}
	status_t status = B_OK;
	if (fOutputEnabled)
		status = SendBuffer(buffer, fOutput.source, fOutput.destination);
	if (!fOutputEnabled || status != B_OK) {
		buffer->Recycle();
		if (status != B_OK) {
			fTally->Fail(std::string(Name()) + ": could not send a buffer (" +
			             strerror_kit(status) + ")");
		}
	}

	if (frames < fFramesPerBuffer) {
		EndStream(StartTimeAfter(fFramesSent));
		return;
	}
	Prefetch();
}

// The next buffer is made now, while the consumer works on this one.
// Offline the source waits for a free buffer if it must, and one that has
// nothing more ends the stream at once; in real time only a buffer that is
// free now is taken: waiting is for the send.
void HostSource::Prefetch() {
	if (!fStreaming || fPending != NULL || !MakesAhead())
		return;
	if (RunMode() == B_OFFLINE) {
		bool waiting = false;
		fPending = MakeBuffer(&fPendingFrames, &waiting);
		if (fPending == NULL)
			EndStream(StartTimeAfter(fFramesSent));
		return;
	}
	BBuffer* buffer =
	    fBufferGroup->RequestBuffer(fFormat.u.raw_audio.buffer_size, 0);
	if (buffer != NULL)
		fPending = FillBuffer(buffer, &fPendingFrames);
}

void HostSource::EndStream(bigtime_t performanceTime) {
	EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true,
	                          kSendBufferEvent);
	EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true,
	                          kRetryBufferEvent);
	fWaitingSince = 0;
	RecyclePending();
	if (!fStreaming)
		return;
	fStreaming = false;
	fEnded = true;
	if (fOutput.destination != media_destination::null)
		SendDataStatus(B_PRODUCER_STOPPED, fOutput.destination,
		               performanceTime);
	fTally->SetFinished();
}

bigtime_t HostSource::StartTimeAfter(int64 frames) const {
	return fStreamStart +
	       static_cast<bigtime_t>(frames * 1000000.0 /
	                              fFormat.u.raw_audio.frame_rate);
}
