// The Velmor node's life and shape: construction, registration and
// destruction, the enumeration of its input and outputs and the validity
// tests built on it, and the node-level hooks that hold no further logic.
//
// Threads: the constructor runs on the creating thread and NodeRegistered on
// the registering one, both before the control thread handles anything; the
// destructor runs on the releasing thread and stops the control thread
// first. Every other function here runs on the control thread.
#include "Velmor.h"

#include <cstring>
#include <new>

#include "MediaAddOn.h"

Velmor::Velmor(BMediaAddOn* addOn)
    : BMediaNode("Velmor"), BBufferConsumer(B_MEDIA_UNKNOWN_TYPE),
      BBufferProducer(B_MEDIA_UNKNOWN_TYPE), BMediaEventLooper(0x500),
      fAddOn(addOn), fDownstreamLatency(0), fInternalLatency(1),
      fDataStatus(B_PRODUCER_STOPPED), fNextOutputID(1), fOutputs(20),
      fLatencyUntold(false), fLetGo(false) {
	fPreferredFormat.type = B_MEDIA_UNKNOWN_TYPE;

	// The first open output. Without memory for it (a failed allocation
	// throws; a list that cannot grow does not) the node has no output, and
	// whoever creates it can tell by CountOutputs().
	output_jack* first = new output_jack;
	first->output.node = Node();
	first->output.source = media_source(ControlPort(), 0);
	first->output.destination = media_destination::null;
	first->output.format = fPreferredFormat;
	strcpy(first->output.name, "Velmor Output");
	if (!fOutputs.AddItem(first))
		delete first;
	fNextOutputID = 1;

	fInput.node = Node();
	fInput.format = fPreferredFormat;
	fInput.source = media_source::null;
	fInput.destination = media_destination(ControlPort(), 0);
	strcpy(fInput.name, "Velmor Input");

	fDataStatus = B_PRODUCER_STOPPED;
}

Velmor::~Velmor() {
	// No hook may run while the records go.
	Quit();

	for (int32 i = 0; i < fOutputs.CountItems(); i++) {
		output_jack* record = static_cast<output_jack*>(fOutputs.ItemAt(i));
		if (record->buffer != NULL)
			record->buffer->Recycle();
		delete record->buffer_group;
		delete record;
	}
	fOutputs.MakeEmpty();
}

void Velmor::NodeRegistered() {
	Run();

	fInput.node = Node();
	for (int32 i = 0; i < fOutputs.CountItems(); i++) {
		output_jack* record = static_cast<output_jack*>(fOutputs.ItemAt(i));
		record->output.node = Node();
	}

	SetPriority(B_REAL_TIME_PRIORITY);
}

// B_OK for cookie 0, B_BAD_INDEX for any other, B_BAD_VALUE for NULL
// arguments.
status_t Velmor::GetNextInput(int32* cookie, media_input* outInput) {
	if (cookie == NULL || outInput == NULL)
		return B_BAD_VALUE;
	if (*cookie != 0)
		return B_BAD_INDEX;

	*outInput = fInput;
	*cookie = 1;
	return B_OK;
}

void Velmor::DisposeInputCookie(int32 /*cookie*/) {}

// B_OK while the cookie is the position of a record, B_BAD_INDEX past the
// last one or for a negative cookie, B_BAD_VALUE for NULL arguments.
status_t Velmor::GetNextOutput(int32* cookie, media_output* outOutput) {
	if (cookie == NULL || outOutput == NULL)
		return B_BAD_VALUE;
	if (*cookie < 0 || *cookie >= fOutputs.CountItems())
		return B_BAD_INDEX;

	const output_jack* record = OutputAt(*cookie);
	*outOutput = record->output;
	(*cookie)++;
	return B_OK;
}

status_t Velmor::DisposeOutputCookie(int32 /*cookie*/) {
	return B_OK;
}

// Walks the inputs through the virtual enumeration, as a subclass with more
// inputs would have them seen.
bool Velmor::IsValidDest(media_destination destination) {
	int32 cookie = 0;
	media_input input;
	while (GetNextInput(&cookie, &input) == B_OK) {
		if (input.destination == destination)
			return true;
	}
	return false;
}

bool Velmor::IsValidSource(media_source source) {
	int32 cookie = 0;
	media_output output;
	while (GetNextOutput(&cookie, &output) == B_OK) {
		if (output.source == source)
			return true;
	}
	return false;
}

BMediaAddOn* Velmor::AddOn(int32* internalID) const {
	if (fAddOn == NULL)
		return NULL;
	if (internalID != NULL)
		*internalID = 0;
	return fAddOn;
}

status_t Velmor::HandleMessage(int32 /*message*/, const void* /*data*/,
                               size_t /*size*/) {
	return B_ERROR;
}

output_jack* Velmor::FindOutput(const media_source& source) const {
	for (int32 i = 0; i < fOutputs.CountItems(); i++) {
		output_jack* record = static_cast<output_jack*>(fOutputs.ItemAt(i));
		if (record->output.source == source)
			return record;
	}
	return NULL;
}

output_jack* Velmor::NewOutput(int32 id, const media_format& format,
                               const char* name, size_t nameLength) const {
	output_jack* record = new (std::nothrow) output_jack;
	if (record == NULL)
		return NULL;
	record->output.node = Node();
	record->output.source = media_source(ControlPort(), id);
	record->output.destination = media_destination::null;
	record->output.format = format;
	CopyName(record->output.name, name, nameLength);
	return record;
}

void Velmor::CopyName(char* field, const char* name, size_t length) {
	size_t count = 0;
	if (name != NULL) {
		count = strnlen(name, length);
		if (count > B_MEDIA_NAME_LENGTH - 1)
			count = B_MEDIA_NAME_LENGTH - 1;
		memcpy(field, name, count);
	}
	field[count] = '\0';
}
