// SimpleProducer: the connection bookkeeping of a producer with one output.
// Hooks on the control thread.
#include "SimpleProducer.h"

#include <cstring>

// Keeps the state of a single output, fOutput, through the steps of a connection. A null
// destination means the output is free: PrepareToConnect() fills it in as a reservation, Connect()
// confirms it or, on an error, clears it, and Disconnect() clears it at the end. Format
// suggestions and proposals are answered with the stored format whatever was asked for. The hooks
// that touch fOutput hold fLock, and Output() returns a copy that does not follow later changes.
SimpleProducer::SimpleProducer(const char* name, const media_format& format)
    : BMediaNode(name), BBufferProducer(format.type) {
	fOutput.node = Node();
	fOutput.source = media_source(ControlPort(), 0);
	fOutput.destination = media_destination::null;
	fOutput.format = format;
	if (name != NULL)
		strncpy(fOutput.name, name, sizeof(fOutput.name) - 1);
	fOutput.name[sizeof(fOutput.name) - 1] = '\0';
}

media_output SimpleProducer::Output() {
	std::lock_guard<std::mutex> lock(fLock);
	return fOutput;
}

BMediaAddOn* SimpleProducer::AddOn(int32*) const {
	return NULL;
}

status_t SimpleProducer::FormatSuggestionRequested(media_type, int32,
                                                   media_format* format) {
	if (format == NULL)
		return B_BAD_VALUE;
	std::lock_guard<std::mutex> lock(fLock);
	*format = fOutput.format;
	return B_OK;
}

status_t SimpleProducer::FormatProposal(const media_source& output,
                                        media_format* format) {
	std::lock_guard<std::mutex> lock(fLock);
	if (output != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	// A differing proposal is not refused but overwritten, so the caller has to read the format
	// back after B_OK.
	if (format == NULL)
		return B_BAD_VALUE;
	*format = fOutput.format;
	return B_OK;
}

status_t SimpleProducer::FormatChangeRequested(const media_source&,
                                               const media_destination&,
                                               media_format*, int32*) {
	return B_ERROR;
}

status_t SimpleProducer::GetNextOutput(int32* cookie, media_output* outOutput) {
	// The cookie is 0 before the output and 1 after it, so a second call ends the walk.
	if (cookie == NULL || outOutput == NULL || *cookie != 0)
		return B_BAD_INDEX;
	std::lock_guard<std::mutex> lock(fLock);
	*outOutput = fOutput;
	*cookie = 1;
	return B_OK;
}

status_t SimpleProducer::DisposeOutputCookie(int32) {
	return B_OK;
}

status_t SimpleProducer::PrepareToConnect(const media_source& what,
                                          const media_destination& where,
                                          media_format* format,
                                          media_source* outSource,
                                          char* outName) {
	std::lock_guard<std::mutex> lock(fLock);
	if (what != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	// A reservation counts as a connection: a second consumer is turned away even before Connect()
	// has run.
	if (fOutput.destination != media_destination::null)
		return B_MEDIA_ALREADY_CONNECTED;
	if (format == NULL || outSource == NULL || outName == NULL)
		return B_BAD_VALUE;
	fOutput.destination = where;
	fOutput.format = *format;
	*outSource = fOutput.source;
	// fLock is held here and is not recursive, so an override that locks it would deadlock.
	ConnectionName(outName);
	return B_OK;
}

void SimpleProducer::ConnectionName(char* outName) {
	strncpy(outName, fOutput.name, B_MEDIA_NAME_LENGTH - 1);
	outName[B_MEDIA_NAME_LENGTH - 1] = '\0';
}

void SimpleProducer::Connect(status_t error, const media_source& source,
                             const media_destination& destination,
                             const media_format& format, char*) {
	std::lock_guard<std::mutex> lock(fLock);
	if (source != fOutput.source)
		return;
	// The connection failed after the reservation; without this the output would refuse every
	// later consumer.
	if (error != B_OK) {
		fOutput.destination = media_destination::null;
		return;
	}
	fOutput.destination = destination;
	fOutput.format = format;
}

void SimpleProducer::Disconnect(const media_source& what,
                                const media_destination& where) {
	std::lock_guard<std::mutex> lock(fLock);
	// Both ends must match, so a late call about an earlier connection cannot free an output that
	// another consumer has taken since.
	if (what == fOutput.source && where == fOutput.destination)
		fOutput.destination = media_destination::null;
}

void SimpleProducer::EnableOutput(const media_source&, bool, int32*) {}
