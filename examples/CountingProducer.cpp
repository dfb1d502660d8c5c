// CountingProducer; see CountingProducer.h. Hooks run on the control thread.
#include "CountingProducer.h"

#include <cstdio>
#include <cstring>

#include <mediakit/TimeSource.h>

CountingProducer::CountingProducer(const media_format& format, int32 count)
    : BMediaNode("Counting Producer"), BBufferProducer(format.type),
      BMediaEventLooper(), fFormat(format), fCount(count) {
	fOutput.source = media_source(ControlPort(), 0);
	fOutput.destination = media_destination::null;
	fOutput.format = fFormat;
	strcpy(fOutput.name, "counting output");
	const media_raw_audio_format& audio = fFormat.u.raw_audio;
	size_t frameSize = audio.channel_count *
	                   (audio.format & media_raw_audio_format::B_AUDIO_SIZE_MASK);
	fDuration = bigtime_t(1e6 * (audio.buffer_size / frameSize) /
	                      audio.frame_rate);
	SetBufferDuration(fDuration);
}

CountingProducer::~CountingProducer() {
	// Stop the control thread before anything it uses goes away.
	Quit();
	delete fGroup;
}

BMediaAddOn* CountingProducer::AddOn(int32*) const {
	return NULL; // made by the program, not by an add-on
}

void CountingProducer::NodeRegistered() {
	BMediaEventLooper::NodeRegistered(); // starts the control thread
	fOutput.node = Node();
}

void CountingProducer::HandleEvent(const media_timed_event* event, bigtime_t,
                                   bool) {
	switch (event->type) {
	case BTimedEventQueue::B_START:
		// The first buffer is due at the start time; each one is queued as
		// an event at its own start time less the downstream latency, so
		// that it arrives in time.
		fSent = 0;
		EventQueue()->AddEvent(media_timed_event(
		    event->event_time - fLatency, kSendEvent, NULL,
		    BTimedEventQueue::B_NO_CLEANUP, 0, event->event_time, NULL));
		break;
	case BTimedEventQueue::B_STOP:
		EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true,
		                          kSendEvent);
		break;
	case kSendEvent: {
		bigtime_t startTime = event->bigdata;
		SendBuffer(startTime);
		if (fSent < fCount) {
			bigtime_t next = startTime + fDuration;
			EventQueue()->AddEvent(media_timed_event(
			    next - fLatency, kSendEvent, NULL,
			    BTimedEventQueue::B_NO_CLEANUP, 0, next, NULL));
		}
		break;
	}
	default:
		break;
	}
}

void CountingProducer::SendBuffer(bigtime_t startTime) {
	if (fGroup == NULL || fOutput.destination == media_destination::null)
		return;
	// Waits for a buffer to come back when all are out: this is what paces
	// the producer in offline mode, where every event is due at once.
	BBuffer* buffer = fGroup->RequestBuffer(fOutput.format.u.raw_audio.buffer_size,
	                                        1000000);
	if (buffer == NULL)
		return;
	size_t words = buffer->Size() / sizeof(uint32);
	uint32* data = static_cast<uint32*>(buffer->Data());
	for (size_t i = 0; i < words; i++)
		data[i] = uint32(fSent * words + i);

	media_header* header = buffer->Header();
	header->type = fOutput.format.type;
	header->size_used = words * sizeof(uint32);
	header->start_time = startTime;
	// A consumer checks that the buffer is stamped on its own time source;
	// one without it is refused.
	header->time_source = TimeSource()->ID();
	fSent++;
	if (!fEnabled || BBufferProducer::SendBuffer(buffer, fOutput.source,
	                                             fOutput.destination) != B_OK)
		buffer->Recycle(); // not sent: still ours
}

status_t CountingProducer::FormatSuggestionRequested(media_type, int32,
                                                     media_format* format) {
	if (format == NULL)
		return B_BAD_VALUE;
	*format = fFormat;
	return B_OK;
}

status_t CountingProducer::FormatProposal(const media_source& output,
                                          media_format* format) {
	if (output != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	if (format == NULL)
		return B_BAD_VALUE;
	bool acceptable = format->type == B_MEDIA_UNKNOWN_TYPE ||
	                  format_is_compatible(*format, fFormat);
	*format = fFormat;
	return acceptable ? B_OK : B_MEDIA_BAD_FORMAT;
}

status_t CountingProducer::FormatChangeRequested(const media_source&,
                                                 const media_destination&,
                                                 media_format*, int32*) {
	return B_ERROR; // the format is fixed
}

status_t CountingProducer::GetNextOutput(int32* cookie,
                                         media_output* outOutput) {
	if (cookie == NULL || outOutput == NULL || *cookie != 0)
		return B_BAD_INDEX;
	*outOutput = fOutput;
	*cookie = 1;
	return B_OK;
}

status_t CountingProducer::DisposeOutputCookie(int32) {
	return B_OK;
}

status_t CountingProducer::SetBufferGroup(const media_source& forSource,
                                          BBufferGroup* group) {
	if (forSource != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	// Refused: the group stays its sender's. Accepted: it is ours, and our
	// own goes (buffers of it still out stay valid until recycled).
	if (group == fGroup)
		return B_OK;
	if (group == NULL) {
		delete fGroup;
		fGroup = new BBufferGroup(fOutput.format.u.raw_audio.buffer_size, 4);
		return fGroup->InitCheck();
	}
	delete fGroup;
	fGroup = group;
	return B_OK;
}

status_t CountingProducer::PrepareToConnect(const media_source& what,
                                            const media_destination& where,
                                            media_format* format,
                                            media_source* outSource,
                                            char* outName) {
	if (what != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	if (fOutput.destination != media_destination::null)
		return B_MEDIA_ALREADY_CONNECTED;
	if (format == NULL || outSource == NULL || outName == NULL)
		return B_BAD_VALUE;
	if (!format_is_compatible(*format, fFormat))
		return B_MEDIA_BAD_FORMAT;
	*format = fFormat;
	// Reserved for `where` until Connect says how it went.
	fOutput.destination = where;
	*outSource = fOutput.source;
	strcpy(outName, fOutput.name);
	return B_OK;
}

void CountingProducer::Connect(status_t error, const media_source& source,
                               const media_destination& destination,
                               const media_format& format, char*) {
	if (source != fOutput.source)
		return;
	if (error != B_OK) {
		fOutput.destination = media_destination::null;
		return;
	}
	fOutput.destination = destination;
	fOutput.format = format;
	// What the consumer needs to get a buffer in time.
	media_node_id timeSource = -1;
	if (FindLatencyFor(destination, &fLatency, &timeSource) != B_OK)
		fLatency = 0;
	// Allocate when connecting, never per buffer.
	if (fGroup == NULL)
		fGroup = new BBufferGroup(format.u.raw_audio.buffer_size, 4);
}

void CountingProducer::Disconnect(const media_source& what,
                                  const media_destination& where) {
	if (what != fOutput.source || where != fOutput.destination)
		return;
	fOutput.destination = media_destination::null;
	delete fGroup;
	fGroup = NULL;
}

void CountingProducer::LateNoticeReceived(const media_source&,
                                          bigtime_t howMuch, bigtime_t) {
	fprintf(stderr, "Counting Producer: a buffer was %lld us late\n",
	        (long long)howMuch);
}

void CountingProducer::EnableOutput(const media_source& what, bool enabled,
                                    int32*) {
	if (what == fOutput.source)
		fEnabled = enabled;
}
