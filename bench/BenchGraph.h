// Graphs the benchmark times, built through the roster as a host would:
// a BenchSource, a Velmor node (from the add-on, or a TimedVelmor), and N
// BenchSinks on the node's outputs, each node on its own control thread.
// The benchmark's main thread builds, runs and tears a graph down.
#pragma once

#include <string>
#include <vector>

#include "BenchNodes.h"
#include "MediaAddOn.h"
#include "MediaNode.h"

// The Velmor add-on, loaded through the kit's add-on loading.
class bench_addon {
public:
	bench_addon() = default;
	// Deletes the add-on object, then unloads the image.
	~bench_addon();

	// B_OK, or an error with the reason in `*error`.
	status_t Load(const std::string& path, std::string* error);
	// A new node of the add-on's flavor, not yet registered; NULL on error.
	BMediaNode* Instantiate(status_t* outError);

private:
	image_id fImage = -1;
	BMediaAddOn* fAddOn = NULL;
	const flavor_info* fFlavor = NULL;
};

class bench_graph {
public:
	bench_graph() = default;
	~bench_graph();

	// Registers `node` (the graph owns it from now on, even on failure),
	// a source of `bufferCount` buffers of `bufferSize` bytes and `sinks`
	// sinks, connects source -> node -> sinks, and sets every node's run
	// mode. B_OK, or an error with what failed in `*error`.
	status_t Build(BMediaNode* node, size_t bufferSize, int32 bufferCount,
	               int32 sinks, BMediaNode::run_mode mode, std::string* error);

	// Streams `record` from the source: pulled offline when `period` is 0,
	// else one buffer every `period` µs, each sent `lead` µs before its start
	// time. Returns once every sink has the last buffer, the source gave up,
	// or `timeoutUs` passed; true in the first case.
	bool Stream(stream_record* record, bigtime_t period, bigtime_t lead,
	            bool keepLatencies, int64_t timeoutUs);

	// Disconnects everything and releases every node; idempotent.
	void TearDown();

	BenchSource* Source() { return fSource; }
	BMediaNode* Node() { return fNode; }
	const std::vector<BenchSink*>& Sinks() const { return fSinks; }

private:
	BenchSource* fSource = NULL;
	BMediaNode* fNode = NULL;
	std::vector<BenchSink*> fSinks;
	media_output fSourceOutput;
	media_input fNodeInput;
	bool fSourceConnected = false;
	std::vector<media_output> fOutputs;
	std::vector<media_input> fInputs;
};

// Connects the first free output of `producer` to the first free input of
// `consumer` through the roster.
status_t bench_connect(const media_node& producer, const media_node& consumer,
                       media_output* outOutput, media_input* outInput);
