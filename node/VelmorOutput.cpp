// The Velmor node's outputs: format negotiation, reserving and connecting
// the open output, opening a new one after each connection under the lowest
// free id, disconnecting, and taking over buffer groups that consumers hand
// to the node.
//
// An output record is open (no destination), reserved (PrepareToConnect gave
// it a destination) or connected (Connect confirmed it). Disconnect removes
// a connected record; a failed Connect makes a reserved one open again.
//
// Threads: the control thread, or any thread while the node is not
// registered.
#include "Velmor.h"

#include <cstdio>
#include <cstring>

#include "BufferGroup.h"

// The type and quality asked for are ignored: the node offers what its
// input carries. B_OK, or B_BAD_VALUE for NULL.
status_t Velmor::FormatSuggestionRequested(media_type /*type*/,
                                           int32 /*quality*/,
                                           media_format* format) {
	if (format == NULL)
		return B_BAD_VALUE;
	*format = fInputFormat;
	return B_OK;
}

// Any format is taken as proposed. B_OK, or B_MEDIA_BAD_SOURCE for a source
// that names no output.
status_t Velmor::FormatProposal(const media_source& output,
                                media_format* /*format*/) {
	if (!IsValidSource(output))
		return B_MEDIA_BAD_SOURCE;
	return B_OK;
}

status_t Velmor::FormatChangeRequested(const media_source& /*source*/,
                                       const media_destination& /*destination*/,
                                       media_format* /*ioFormat*/,
                                       int32* /*_deprecated_*/) {
	return B_ERROR;
}

// Reserves an open output for `where`. B_OK; B_MEDIA_BAD_SOURCE for a source
// that names no output or while the input has no producer;
// B_MEDIA_ALREADY_CONNECTED for a reserved or connected output;
// B_MEDIA_BAD_DESTINATION for a destination on this node itself (see
// IsOwnDestination); B_BAD_VALUE for NULL outputs.
status_t Velmor::PrepareToConnect(const media_source& what,
                                  const media_destination& where,
                                  media_format* format, media_source* outSource,
                                  char* outName) {
	output_jack* record = FindOutput(what);
	if (record == NULL || fInput.source == media_source::null)
		return B_MEDIA_BAD_SOURCE;
	if (record->output.destination != media_destination::null)
		return B_MEDIA_ALREADY_CONNECTED;
	if (IsOwnDestination(where))
		return B_MEDIA_BAD_DESTINATION;
	if (format == NULL || outSource == NULL || outName == NULL)
		return B_BAD_VALUE;

	record->output.destination = where;
	record->output.format = *format;

	*outSource = record->output.source;
	CopyName(outName, record->output.name, sizeof(record->output.name));
	return B_OK;
}

// On success the connected output keeps its name, and the new open output
// takes the connection's name (`ioName`, at most B_MEDIA_NAME_LENGTH bytes
// read).
void Velmor::Connect(status_t error, const media_source& source,
                     const media_destination& destination,
                     const media_format& format, char* ioName) {
	printf("Velmor::Connect\n");

	output_jack* record = FindOutput(source);
	if (record == NULL)
		return;

	// A connection to this node itself fails like one the consumer refused.
	if (error != B_OK || IsOwnDestination(destination)) {
		record->output.destination = media_destination::null;
		record->output.format = fInputFormat;
		return;
	}

	record->output.destination = destination;
	record->output.format = format;
	UpdateLatencyOnConnect(record);

	OpenOutput(ioName, B_MEDIA_NAME_LENGTH);
}

// An output that sent its copies to this node's own port would feed them
// back into the fan-out: each copy would wait for a buffer of its output's
// group while it holds one itself, and the node would wait for itself
// forever. No output may be connected to the node itself.
bool Velmor::IsOwnDestination(const media_destination& destination) const {
	return destination.port == ControlPort();
}

void Velmor::OpenOutput(const char* name, size_t nameLength) {
	output_jack* record =
	    NewOutput(fNextOutputID, fInputFormat, name, nameLength);
	if (record != NULL && !fOutputs.AddItem(record)) {
		delete record;
		record = NULL;
	}
	// Without memory for a record the node simply has no open output until
	// the next connection or disconnection.

	const int32 count = fOutputs.CountItems();
	int32 next = count;
	for (int32 id = 0; id < count; id++) {
		bool taken = false;
		for (int32 i = 0; i < count && !taken; i++)
			taken = OutputAt(i)->output.source.id == id;
		if (!taken) {
			next = id;
			break;
		}
	}
	fNextOutputID = next;
}

// Removes the connected output from `what` to `where` with its buffer group.
// An output without a destination is not connected to anything, so a
// request naming the null destination changes nothing: the open output
// stays.
void Velmor::Disconnect(const media_source& what,
                        const media_destination& where) {
	printf("Velmor::Disconnect\n");

	if (where == media_destination::null)
		return;

	output_jack* record = NULL;
	for (int32 i = 0; i < fOutputs.CountItems(); i++) {
		output_jack* candidate = static_cast<output_jack*>(fOutputs.ItemAt(i));
		if (candidate->output.source == what &&
		    candidate->output.destination == where) {
			record = candidate;
			break;
		}
	}
	if (record == NULL)
		return;

	if (record->output.source.id < fNextOutputID)
		fNextOutputID = record->output.source.id;

	// Buffers of the group that the consumer still holds stay valid until
	// it recycles them.
	delete record->buffer_group;
	fOutputs.RemoveItem(record);
	delete record;

	UpdateLatencyOnRemove();
}

void Velmor::EnableOutput(const media_source& what, bool enabled,
                          int32* /*_deprecated_*/) {
	output_jack* record = FindOutput(what);
	if (record != NULL)
		record->enabled = enabled;
}

// The node owns `group` from here on, and deletes the group it replaces.
// NULL takes the output back to a group of the node's own, made by the next
// buffer. B_OK; B_MEDIA_BAD_SOURCE for a source that names no output;
// B_BAD_VALUE for a group that another output already holds (two owners
// would delete it twice).
status_t Velmor::SetBufferGroup(const media_source& forSource,
                                BBufferGroup* group) {
	output_jack* record = FindOutput(forSource);
	if (record == NULL)
		return B_MEDIA_BAD_SOURCE;
	if (group == record->buffer_group)
		return B_OK;
	if (group != NULL) {
		for (int32 i = 0; i < fOutputs.CountItems(); i++) {
			if (OutputAt(i)->buffer_group == group)
				return B_BAD_VALUE;
		}
	}

	if (record->buffer != NULL) {
		record->buffer->Recycle();
		record->buffer = NULL;
	}
	delete record->buffer_group;
	record->buffer_group = group;
	// The consumer chose this group: the node never replaces it by itself.
	record->own_group = false;

	if (group != NULL && group->GetBufferList(0, NULL) != B_OK)
		printf("Velmor : Could not obtain buffer list from BBufferGroup\n");

	// Any buffer of the group will do.
	record->buffer_size = 0;
	return B_OK;
}
