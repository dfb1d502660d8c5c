// The Velmor node's one input: format acceptance, connection, disconnection
// and format changes. The format the producer connects with becomes the
// format that the node offers on every output it opens later.
//
// Threads: the control thread, or any thread while the node is not
// registered.
#include "Velmor.h"

#include <cstdio>

// Any format of any type is accepted, unchanged: the node copies bytes.
// B_OK; B_MEDIA_BAD_DESTINATION for another destination; B_BAD_VALUE for
// NULL.
status_t Velmor::AcceptFormat(const media_destination& destination,
                              media_format* format) {
	if (!IsValidDest(destination))
		return B_MEDIA_BAD_DESTINATION;
	if (format == NULL)
		return B_BAD_VALUE;
	return B_OK;
}

// A second connection simply replaces the source, format and name.
// B_OK; B_MEDIA_BAD_DESTINATION for another destination, with nothing
// changed; B_BAD_VALUE for NULL.
status_t Velmor::Connected(const media_source& producer,
                           const media_destination& where,
                           const media_format& withFormat,
                           media_input* outInput) {
	if (!IsValidDest(where))
		return B_MEDIA_BAD_DESTINATION;
	if (outInput == NULL)
		return B_BAD_VALUE;

	fInputFormat = withFormat;
	fInput.format = withFormat;
	fInput.source = producer;

	output_jack* first = static_cast<output_jack*>(fOutputs.ItemAt(0));
	if (first != NULL)
		first->output.format = withFormat;

	// The producer names the connection in the input it hands us.
	CopyName(fInput.name, outInput->name, sizeof(outInput->name));
	if (first != NULL)
		CopyName(first->output.name, fInput.name, sizeof(fInput.name));

	*outInput = fInput;
	return B_OK;
}

// The outputs stay connected, and keep the input's last format.
void Velmor::Disconnected(const media_source& /*producer*/,
                          const media_destination& where) {
	if (where != fInput.destination)
		return;

	fInput.source = media_source::null;
	fDataStatus = B_PRODUCER_STOPPED;
}

status_t Velmor::FormatChanged(const media_source& /*producer*/,
                               const media_destination& /*consumer*/,
                               int32 /*changeTag*/,
                               const media_format& /*format*/) {
	printf("Format changed\n");
	return B_ERROR;
}
