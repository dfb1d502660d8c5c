// velmor-run connect and disconnect; see Connect.h. The endpoints are found
// in a fresh listing of the media services; the connection is made or
// taken apart through the roster, which asks both nodes, in whatever
// programs they live. Main thread.
#include "Connect.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include "MediaGraph.h"
#include "MediaRoster.h"
#include "MediaServices.h"
#include "Options.h"

namespace {

// Connects or disconnects two named endpoints, with one function serving both commands and
// `connect` choosing the branch. It checks the names, reads the graph once, looks up both ends in
// it and tests their peers before the roster is asked to change anything. A malformed name is a
// usage error; the failures from there up to the roster's answer go through refuse.
int refuse(const char* command, const std::string& reason) {
	fprintf(stderr, "velmor-run: %s: %s\n", command, reason.c_str());
	return kExitFailure;
}

} // namespace

void add_connect_options(CLI::App& command, connect_options* options) {
	// The order of the two add_option calls is the order on the command line: SOURCE first, then
	// DESTINATION.
	command.add_option("SOURCE", options->source,
	                   "The output, NODE:out_ID as list names it")
	    ->required();
	command.add_option("DESTINATION", options->destination,
	                   "The input, NODE:in_ID as list names it")
	    ->required();
	command.add_flag("--quiet,-q", options->quiet,
	                 "Print nothing but errors");
}

int connect_media_nodes(const connect_options& options, bool connect) {
	const char* command = connect ? "connect" : "disconnect";
	for (const std::string* name : {&options.source, &options.destination}) {
		// Checked before the media server is contacted. A colon anywhere is enough here; whether
		// the port exists is left to the lookups below.
		if (name->find(':') == std::string::npos)
			return usage_error(std::string(command) + ": " + *name +
			                   " is not NODE:PORT");
	}
	status_t status = use_media_server();
	if (status != B_OK)
		return refuse(command,
		              std::string("no media server: ") + strerror_kit(status));
	media_graph graph;
	std::string error;
	if (read_media_graph(&graph, &error) != B_OK)
		return refuse(command, error);
	const graph_node* producer = nullptr;
	const graph_node* consumer = nullptr;
	const graph_endpoint* output = graph.FindOutput(options.source, &producer);
	const graph_endpoint* input =
	    graph.FindInput(options.destination, &consumer);
	if (output == nullptr)
		return refuse(command, "no output " + options.source);
	if (input == nullptr)
		return refuse(command, "no input " + options.destination);

	BMediaRoster* roster = BMediaRoster::Roster();
	if (connect) {
		// An empty peer means the endpoint is free; otherwise it names the other end, which the
		// message passes on.
		if (!output->peer.empty())
			return refuse(command, options.source + " is connected to " +
			                           output->peer);
		if (!input->peer.empty())
			return refuse(command, options.destination +
			                           " is connected to " + input->peer);
		// A copy, because Connect takes the format by pointer and may change it while the nodes
		// negotiate, and the listing's endpoint is const.
		media_format format = output->format;
		media_output made;
		media_input madeInput;
		status = roster->Connect(output->source, input->destination, &format,
		                         &made, &madeInput);
		if (status != B_OK)
			return refuse(command, "cannot connect " + options.source +
			                           " to " + options.destination + ": " +
			                           strerror_kit(status));
		if (!options.quiet)
			printf("connected %s to %s\n", options.source.c_str(),
			       options.destination.c_str());
	} else {
		// The whole name must match: if the output's peer is "b:in_0" and "c:in_0" was asked for,
		// nothing is taken apart. A free output has an empty peer and is refused as well.
		if (output->peer != options.destination)
			return refuse(command, options.source + " is not connected to " +
			                           options.destination);
		// Unlike Connect, this needs the node IDs besides the endpoints, which is why the lookups
		// also return producer and consumer.
		status = roster->Disconnect(producer->info.node, output->source,
		                            consumer->info.node, input->destination);
		if (status != B_OK)
			return refuse(command, "cannot disconnect " + options.source +
			                           " from " + options.destination + ": " +
			                           strerror_kit(status));
		if (!options.quiet)
			printf("disconnected %s from %s\n", options.source.c_str(),
			       options.destination.c_str());
	}
	// printf only fills a buffer, so a full disk may not show until the flush. The nodes are
	// already connected or disconnected by then, and a failure here does not undo that.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "velmor-run: %s: cannot write to standard output\n",
		        command);
		return kExitFile;
	}
	return kExitOK;
}
