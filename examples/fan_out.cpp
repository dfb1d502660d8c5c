// fan_out: loads the Velmor add-on, makes one of its nodes, and fans a
// CountingProducer out to two CountingConsumers through it:
//
//     CountingProducer -> Velmor -> CountingConsumer 1
//                               \-> CountingConsumer 2
//
// Every consumer must receive every buffer, with the numbers in order. The
// program runs on its main thread; each node has its own control thread.
//
// Usage: fan_out [ADD-ON]   (default: libvelmor.so in the installed
//                            add-on folder)
#include <cstdio>
#include <string>

#include <mediakit/MediaAddOn.h>
#include <mediakit/MediaRoster.h>
#include <mediakit/Message.h>
#include <mediakit/TimeSource.h>
#include <mediakit/image.h>

#include "CountingConsumer.h"
#include "CountingProducer.h"

// The installation's add-on folder, which the build gives (CMake from
// mediakit_ADDON_DIR, pkg-config from its addondir variable). Without it
// the add-on must be named on the command line: a library is never looked
// for in the working folder.
#ifndef EXAMPLE_ADDON_DIR
#define EXAMPLE_ADDON_DIR ""
#endif

namespace {

constexpr int32 kBuffers = 200;

bool check(status_t status, const char* what) {
	if (status != B_OK)
		fprintf(stderr, "fan_out: %s: %s\n", what, strerror_kit(status));
	return status == B_OK;
}

// Connects the first free output of `from` to the first free input of `to`.
bool connect(const media_node& from, const media_node& to,
             media_format format, media_output* output, media_input* input) {
	BMediaRoster* roster = BMediaRoster::Roster();
	int32 count = 0;
	media_output freeOutput;
	media_input freeInput;
	if (!check(roster->GetFreeOutputsFor(from, &freeOutput, 1, &count),
	           "no free output") ||
	    count < 1)
		return false;
	if (!check(roster->GetFreeInputsFor(to, &freeInput, 1, &count),
	           "no free input") ||
	    count < 1)
		return false;
	return check(roster->Connect(freeOutput.source, freeInput.destination,
	                             &format, output, input),
	             "connect");
}

} // namespace

int main(int argc, char** argv) {
	std::string path;
	if (argc > 1)
		path = argv[1];
	else if (EXAMPLE_ADDON_DIR[0] != '\0')
		path = EXAMPLE_ADDON_DIR "/libvelmor.so";
	if (path.empty()) {
		fprintf(stderr, "usage: fan_out ADD-ON (built without "
		                "EXAMPLE_ADDON_DIR, it knows no add-on folder)\n");
		return 2;
	}
	BMediaRoster* roster = BMediaRoster::Roster();

	// The add-on: its entry point, its one flavor, one node of it.
	image_id image = load_add_on(path.c_str());
	if (image < 0) {
		fprintf(stderr, "fan_out: cannot load %s\n", path.c_str());
		return 1;
	}
	void* entry = NULL;
	if (!check(get_image_symbol(image, "make_media_addon", B_SYMBOL_TYPE_TEXT,
	                            &entry),
	           "make_media_addon"))
		return 1;
	BMediaAddOn* addOn = reinterpret_cast<make_media_addon_func>(entry)(image);
	const flavor_info* flavor = NULL;
	if (addOn == NULL || !check(addOn->GetFlavorAt(0, &flavor), "flavor"))
		return 1;
	BMessage configuration;
	status_t error = B_OK;
	BMediaNode* velmor =
	    addOn->InstantiateNodeFor(flavor, &configuration, &error);
	if (velmor == NULL || !check(roster->RegisterNode(velmor), "register"))
		return 1;

	// Our own nodes: one producer, two consumers, of one format.
	media_format format;
	format.type = B_MEDIA_RAW_AUDIO;
	format.u.raw_audio.frame_rate = 48000;
	format.u.raw_audio.channel_count = 1;
	format.u.raw_audio.format = media_raw_audio_format::B_AUDIO_FLOAT;
	format.u.raw_audio.byte_order = B_MEDIA_HOST_ENDIAN;
	format.u.raw_audio.buffer_size = 256 * sizeof(float);
	CountingProducer* producer = new CountingProducer(format, kBuffers);
	CountingConsumer* consumers[2] = {
	    new CountingConsumer("consumer 1", format),
	    new CountingConsumer("consumer 2", format)};
	roster->RegisterNode(producer);
	for (CountingConsumer* consumer : consumers)
		roster->RegisterNode(consumer);

	// The Velmor node's input first: its outputs can be connected only
	// while it has a producer ("Bad media source" otherwise). Each output
	// connected opens the next.
	media_output producerOutput, velmorOutputs[2];
	media_input velmorInput, consumerInputs[2];
	bool connected = connect(producer->Node(), velmor->Node(), format,
	                         &producerOutput, &velmorInput);
	for (int i = 0; connected && i < 2; i++) {
		connected = connect(velmor->Node(), consumers[i]->Node(), format,
		                    &velmorOutputs[i], &consumerInputs[i]);
	}

	// One clock for all, offline: as fast as the consumers take buffers.
	media_node timeSource;
	roster->GetSystemTimeSource(&timeSource);
	media_node nodes[] = {consumers[0]->Node(), consumers[1]->Node(),
	                      velmor->Node(), producer->Node()};
	for (const media_node& node : nodes) {
		connected = connected &&
		            check(roster->SetTimeSourceFor(node.node, timeSource.node),
		                  "time source") &&
		            check(roster->SetRunModeNode(node, BMediaNode::B_OFFLINE),
		                  "run mode");
	}

	bool ok = connected;
	if (connected) {
		// In a real-time run mode the first buffer's start time must lie
		// ahead of now plus the latency downstream, or it is late at once.
		bigtime_t latency = 0;
		roster->GetLatencyFor(producer->Node(), &latency);
		bigtime_t start = BTimeSource::System()->Now() + latency + 10000;
		for (const media_node& node : nodes)
			ok = ok && check(roster->StartNode(node, start), "start");

		bigtime_t deadline = system_time() + 30000000;
		while (system_time() < deadline &&
		       (consumers[0]->Received() < kBuffers ||
		        consumers[1]->Received() < kBuffers))
			snooze(1000);
		for (int i = 3; i >= 0; i--)
			roster->StopNode(nodes[i], 0, true);
		for (int i = 0; i < 2; i++) {
			printf("%s: %d buffers of %d, %d wrong\n", consumers[i]->Name(),
			       int(consumers[i]->Received()), int(kBuffers),
			       int(consumers[i]->Wrong()));
			ok = ok && consumers[i]->Received() == kBuffers &&
			     consumers[i]->Wrong() == 0;
		}
	}

	// Taken apart in the opposite order; the add-on goes after its node,
	// the image last.
	for (int i = 0; i < 2; i++) {
		if (velmorOutputs[i].destination != media_destination::null) {
			roster->Disconnect(velmor->ID(), velmorOutputs[i].source,
			                   consumers[i]->ID(),
			                   velmorOutputs[i].destination);
		}
	}
	if (producerOutput.destination != media_destination::null) {
		roster->Disconnect(producer->ID(), producerOutput.source, velmor->ID(),
		                   producerOutput.destination);
	}
	for (CountingConsumer* consumer : consumers)
		consumer->Release();
	producer->Release();
	velmor->Release();
	delete addOn;
	unload_add_on(image);

	printf("fan_out: %s\n", ok ? "ok" : "failed");
	return ok ? 0 : 1;
}
