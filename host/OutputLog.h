// What became of each output of the serving job's Velmor node: to whom it
// was connected (the consumer's node, its id and program), what it was
// sent and skipped, and why its connection ended, for the summary of
// velmor-run serve. It reads the kit's send counts and ended connections
// of the node, which the job holds, directly (never waiting for the node's
// control thread, which may be waiting for a consumer), and names each
// consumer once, when it first sees it. Main thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "MediaDefs.h"

class BMediaNode;

class OutputLog {
public:
	// Reads what changed since the last look: the outputs connected now
	// and those whose connection ended meanwhile.
	void Look(BMediaNode* velmor);
	// The last look, at the end of the stream: the outputs still connected
	// end with it.
	void Finish(BMediaNode* velmor);
	// One line for each output that was used, on standard output; past
	// kMostLines, one line for the rest.
	void Print() const;

	static constexpr size_t kMostLines = 32;

private:
	struct output_record {
		media_destination destination;
		// "\"NAME\" (node ID, process PID)", or what is known of it.
		std::string consumer;
		int64 sent = 0;
		int64 skipped = 0;
		// A media_send_end; 0 while connected, and once the stream ended
		// with the connection still up.
		int32 why = 0;
	};

	output_record* Live(const media_destination& destination);
	static std::string NameConsumer(const media_destination& destination);

	// Outputs in the order they were first seen; at most kMostLines of
	// them once ended (live ones are kept whatever their number).
	std::vector<output_record> fOutputs;
	// The `after` of the next read of ended connections.
	int64 fEndedRead = 0;
	// Ended connections the node no longer kept when they were read.
	int64 fForgotten = 0;
	// Ended outputs past the kMostLines kept, and their figures.
	int64 fRest = 0;
	int64 fRestSent = 0;
	int64 fRestSkipped = 0;
};
