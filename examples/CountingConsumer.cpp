// CountingConsumer; see CountingConsumer.h. Hooks run on the control thread.
#include "CountingConsumer.h"

#include <cstring>

#include <TimeSource.h>

// Offers one input and checks that the 32-bit words arriving on it form a single running count
// across buffers. Connected records the producer and restarts the count, BufferReceived compares
// and advances it, and Disconnected clears the source, which Connected requires before it takes
// another producer. AcceptFormat, GetLatencyFor and Connected turn away any destination but this
// input's.
CountingConsumer::CountingConsumer(const char* name, const media_format& format)
    : BMediaNode(name), BBufferConsumer(format.type), BMediaEventLooper(),
      fFormat(format) {
	fInput.source = media_source::null;
	fInput.destination = media_destination(ControlPort(), 0);
	fInput.format = fFormat;
	strncpy(fInput.name, name, sizeof(fInput.name) - 1);
}

CountingConsumer::~CountingConsumer() {
	// The hooks use fInput and the counters, so the control thread has to end before those members
	// are destroyed.
	Quit();
}

BMediaAddOn* CountingConsumer::AddOn(int32*) const {
	return NULL;
}

void CountingConsumer::NodeRegistered() {
	BMediaEventLooper::NodeRegistered();
	// The node ID is assigned by registration, so the constructor cannot fill this in.
	fInput.node = Node();
}

void CountingConsumer::HandleEvent(const media_timed_event*, bigtime_t, bool) {
	// Start and stop need nothing here: buffers are handled as they come.
}

status_t CountingConsumer::AcceptFormat(const media_destination& destination,
                                        media_format* format) {
	if (destination != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	if (format == NULL)
		return B_BAD_VALUE;
	// An unknown type works as a wildcard. On a mismatch the caller still gets our format back,
	// along with the error.
	if (format->type != B_MEDIA_UNKNOWN_TYPE &&
	    !format_is_compatible(*format, fFormat)) {
		*format = fFormat;
		return B_MEDIA_BAD_FORMAT;
	}
	*format = fFormat;
	return B_OK;
}

status_t CountingConsumer::GetNextInput(int32* cookie, media_input* outInput) {
	// Cookie 0 yields the one input and becomes 1, so the next call ends the iteration here.
	if (cookie == NULL || outInput == NULL || *cookie != 0)
		return B_BAD_INDEX;
	*outInput = fInput;
	*cookie = 1;
	return B_OK;
}

void CountingConsumer::DisposeInputCookie(int32) {}

void CountingConsumer::BufferReceived(BBuffer* buffer) {
	const uint32* data = static_cast<const uint32*>(buffer->Data());
	size_t words = buffer->SizeUsed() / sizeof(uint32);
	bool right = true;
	for (size_t i = 0; i < words; i++)
		right = right && data[i] == fNext + i;
	// Advances by the buffer's length even after a mismatch. If a four-word buffer is lost when 4
	// is expected, the next brings 8 to 11 and counts as wrong; 8 is then expected but 12 comes,
	// so later ones count as wrong too.
	fNext += uint32(words);
	if (!right)
		fWrong++;
	fReceived++;
	buffer->Recycle();
}

void CountingConsumer::ProducerDataStatus(const media_destination&, int32,
                                          bigtime_t) {}

status_t CountingConsumer::GetLatencyFor(const media_destination& forWhom,
                                         bigtime_t* outLatency,
                                         media_node_id* outTimeSource) {
	if (forWhom != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	if (outLatency == NULL || outTimeSource == NULL)
		return B_BAD_VALUE;
	// We recycle at once: no latency of our own beyond scheduling.
	*outLatency = SchedulingLatency();
	*outTimeSource = TimeSource()->ID();
	return B_OK;
}

status_t CountingConsumer::Connected(const media_source& producer,
                                     const media_destination& where,
                                     const media_format& withFormat,
                                     media_input* outInput) {
	if (where != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	if (fInput.source != media_source::null)
		return B_MEDIA_ALREADY_CONNECTED;
	fInput.source = producer;
	fInput.format = withFormat;
	// Only the expected number restarts; fReceived and fWrong keep adding up across connections.
	fNext = 0;
	*outInput = fInput;
	return B_OK;
}

void CountingConsumer::Disconnected(const media_source& producer,
                                    const media_destination& where) {
	if (where == fInput.destination && producer == fInput.source)
		fInput.source = media_source::null;
}

status_t CountingConsumer::FormatChanged(const media_source&,
                                         const media_destination&, int32,
                                         const media_format&) {
	return B_ERROR; // no format but the one we connected with
}
