// Building, streaming and tearing down the benchmark's graphs through the
// roster; see BenchGraph.h. The benchmark's main thread.
#include "BenchGraph.h"

#include <cstdio>

#include "MediaRoster.h"
#include "Message.h"
#include "TimeSource.h"
#include "image.h"

// #pragma mark - bench_addon

bench_addon::~bench_addon() {
	// The add-on's destructor is code inside the image, so unloading first would leave this delete
	// calling code that is gone.
	delete fAddOn;
	if (fImage > 0)
		unload_add_on(fImage);
}

// Each step stores its result in a member, so a failure halfway needs no cleanup here: the
// destructor deletes and unloads whatever was reached.
status_t bench_addon::Load(const std::string& path, std::string* error) {
	fImage = load_add_on(path.c_str());
	// The kit returns either an image id or a negative error code in the same value, which is why
	// fImage can be returned as the status.
	if (fImage < 0) {
		*error = "cannot load the add-on " + path;
		return fImage;
	}
	void* entry = NULL;
	status_t status = get_image_symbol(fImage, "make_media_addon",
	                                   B_SYMBOL_TYPE_TEXT, &entry);
	if (status != B_OK) {
		*error = path + " has no make_media_addon";
		return status;
	}
	fAddOn = reinterpret_cast<make_media_addon_func>(entry)(fImage);
	if (fAddOn == NULL) {
		*error = path + ": make_media_addon made no add-on";
		return B_ERROR;
	}
	// Only flavor 0 is used. fFlavor points into the add-on's own data and must not be used once
	// the add-on is deleted.
	if (fAddOn->CountFlavors() < 1 ||
	    fAddOn->GetFlavorAt(0, &fFlavor) != B_OK || fFlavor == NULL) {
		*error = path + ": the add-on offers no flavor";
		return B_ERROR;
	}
	return B_OK;
}

BMediaNode* bench_addon::Instantiate(status_t* outError) {
	BMessage configuration;
	*outError = B_OK;
	BMediaNode* node =
	    fAddOn->InstantiateNodeFor(fFlavor, &configuration, outError);
	// A NULL node that came with B_OK is turned into B_ERROR, so a caller may test either the
	// pointer or the status.
	if (node == NULL && *outError == B_OK)
		*outError = B_ERROR;
	return node;
}

// #pragma mark - bench_graph

status_t bench_connect(const media_node& producer, const media_node& consumer,
                       media_output* outOutput, media_input* outInput) {
	BMediaRoster* roster = BMediaRoster::Roster();
	media_output output;
	int32 count = 0;
	status_t status = roster->GetFreeOutputsFor(producer, &output, 1, &count);
	if (status != B_OK)
		return status;
	// A successful query can still find nothing free, for example when the output is already
	// connected, so the count is checked apart from the status.
	if (count < 1)
		return B_MEDIA_BAD_SOURCE;
	media_input input;
	status = roster->GetFreeInputsFor(consumer, &input, 1, &count);
	if (status != B_OK)
		return status;
	if (count < 1)
		return B_MEDIA_BAD_DESTINATION;
	// Connect takes the format by pointer and may change it while negotiating, so it works on a
	// copy of what the output offers.
	media_format format = output.format;
	return roster->Connect(output.source, input.destination, &format, outOutput,
	                       outInput);
}

bench_graph::~bench_graph() {
	TearDown();
}

// Members are set only as steps succeed, so after an error TearDown undoes exactly the part that
// was built.
status_t bench_graph::Build(BMediaNode* node, size_t bufferSize,
                            int32 bufferCount, int32 sinks,
                            BMediaNode::run_mode mode, std::string* error) {
	BMediaRoster* roster = BMediaRoster::Roster();
	auto fail = [error](const std::string& what, status_t status) {
		*error = what + ": " + strerror_kit(status);
		return status;
	};

	status_t status = roster->RegisterNode(node);
	if (status != B_OK) {
		// fNode is not set yet, so TearDown would never see this node; the reference has to be
		// given up here.
		node->Release();
		return fail("registering the Velmor node", status);
	}
	fNode = node;

	BenchSource* source =
	    new BenchSource("bench source", bufferSize, bufferCount);
	status = roster->RegisterNode(source);
	if (status != B_OK) {
		source->Release();
		return fail("registering the source", status);
	}
	fSource = source;
	status = bench_connect(fSource->Node(), fNode->Node(), &fSourceOutput,
	                       &fNodeInput);
	if (status != B_OK)
		return fail("connecting the source to the node", status);
	fSourceConnected = true;

	fSinks.reserve(sinks);
	for (int32 i = 0; i < sinks; i++) {
		char name[B_MEDIA_NAME_LENGTH];
		snprintf(name, sizeof(name), "bench sink %d", static_cast<int>(i));
		BenchSink* sink = new BenchSink(name, bufferSize);
		status = roster->RegisterNode(sink);
		if (status != B_OK) {
			sink->Release();
			return fail("registering a sink", status);
		}
		fSinks.push_back(sink);
		media_output output;
		media_input input;
		status = bench_connect(fNode->Node(), sink->Node(), &output, &input);
		if (status != B_OK) {
			// Released with the others; it has nothing to disconnect.
			return fail("connecting sink " + std::to_string(i), status);
		}
		// Outputs and inputs are added in pairs, so index i in both lists means the same
		// connection. If the third sink fails to connect, fSinks holds three entries and these
		// lists two.
		fOutputs.push_back(output);
		fInputs.push_back(input);
	}

	status = roster->SetRunModeNode(fNode->Node(), mode);
	if (status == B_OK)
		status = roster->SetRunModeNode(fSource->Node(), mode);
	for (size_t i = 0; status == B_OK && i < fSinks.size(); i++)
		status = roster->SetRunModeNode(fSinks[i]->Node(), mode);
	if (status != B_OK)
		return fail("setting the run mode", status);
	return B_OK;
}

bool bench_graph::Stream(stream_record* record, bigtime_t period,
                         bigtime_t lead, bool keepLatencies,
                         int64_t timeoutUs) {
	// Sinks and source get the record before the start, because once the source runs, buffers
	// reach the sinks on other threads.
	for (BenchSink* sink : fSinks)
		sink->SetStream(record, keepLatencies);
	fSource->SetStream(record, period, lead);

	// Real time: the stream starts a little after now, once the start has
	// reached the source.
	const bigtime_t start =
	    period == 0 ? 0 : BTimeSource::System()->Now() + 20000;
	BMediaRoster* roster = BMediaRoster::Roster();
	if (roster->StartNode(fSource->Node(), start) != B_OK)
		return false;
	const bool done = record->WaitDone(timeoutUs);
	// The last argument asks for an immediate stop. It is sent after a timeout too, so that a
	// source still streaming is told to end.
	roster->StopNode(fSource->Node(), 0, true);
	// WaitDone also returns true when the source gave up, so the failure flag decides between a
	// finished stream and an abandoned one.
	return done && !record->SourceFailed();
}

// Connections are undone before any node is released, since Disconnect needs both ends. Lists are
// cleared and pointers nulled along the way, which makes a second call, such as the destructor's,
// do nothing.
void bench_graph::TearDown() {
	BMediaRoster* roster = BMediaRoster::Roster();
	for (size_t i = 0; i < fOutputs.size(); i++) {
		roster->Disconnect(fOutputs[i].node.node, fOutputs[i].source,
		                   fInputs[i].node.node, fInputs[i].destination);
	}
	fOutputs.clear();
	fInputs.clear();
	if (fSourceConnected) {
		roster->Disconnect(fSourceOutput.node.node, fSourceOutput.source,
		                   fNodeInput.node.node, fNodeInput.destination);
		fSourceConnected = false;
	}
	for (BenchSink* sink : fSinks)
		roster->ReleaseNode(sink->Node());
	fSinks.clear();
	if (fSource != NULL)
		roster->ReleaseNode(fSource->Node());
	fSource = NULL;
	if (fNode != NULL)
		roster->ReleaseNode(fNode->Node());
	fNode = NULL;
}
