// velmor-run list [--json]: the nodes of the user's media services (the
// media server's registry), each with its inputs and outputs, their formats,
// and what they are connected to, named "NODE:PORT" in the manner of
// jack_lsp -c or pw-link -l. The JSON form is an object whose fields
// docs/list-json.md describes. Main thread.
#include "ListNodes.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "MediaGraph.h"
#include "MediaServices.h"
#include "Options.h"
#include "Report.h"

namespace {

// The version of the JSON form: raised when a field changes meaning or
// goes; new fields may come without it.
constexpr int kJsonVersion = 1;

// Gives the short word for the JSON "sample" field. A format outside the five listed gives a null
// pointer, so the caller must test the result before it builds a string from it.
const char* sample_name(uint32 format) {
	switch (format) {
	case media_raw_audio_format::B_AUDIO_UCHAR:
		return "u8";
	case media_raw_audio_format::B_AUDIO_CHAR:
		return "s8";
	case media_raw_audio_format::B_AUDIO_SHORT:
		return "s16";
	case media_raw_audio_format::B_AUDIO_INT:
		return "s32";
	case media_raw_audio_format::B_AUDIO_FLOAT:
		return "f32";
	default:
		return nullptr;
	}
}

// Prints one line for one endpoint, indented under its node. A connected input reads "  Mixer:in_0
// <- Tone:out_1 (name; format)" and an output has "->" instead; with an empty peer the word is
// "free" for an input and "open" for an output.
void print_endpoint(const graph_node& node, const graph_endpoint& endpoint,
                    bool output) {
	printf("  %s:%s ", node.label.c_str(), endpoint.port.c_str());
	if (endpoint.peer.empty())
		printf("%s", output ? "open" : "free");
	else
		printf("%s %s", output ? "->" : "<-", endpoint.peer.c_str());
	printf(" (%s; %s)", endpoint.name.c_str(),
	       format_description(endpoint.format).c_str());
	// One test covers all three counts, because read_send_counts sets them together or leaves all
	// of them at -1. Inputs keep -1 and so end after the format.
	if (endpoint.sent >= 0)
		printf(", sent %" PRId64 ", skipped %" PRId64 " (%" PRId64
		       " refused)",
		       endpoint.sent, endpoint.skipped, endpoint.refused);
	printf("\n");
}

// Prints a heading line for each node, then its inputs, then its outputs. Parts that are not known
// (-1, or no published name) are left out, while a latency of 0 is known and is printed.
void print_text(const media_graph& graph) {
	for (const graph_node& node : graph.nodes) {
		printf("%s: node %" PRId32 " %s (pid %" PRId32 ")", node.label.c_str(),
		       node.info.node, node.name.c_str(), node.info.owner_pid);
		if (!node.published.empty())
			printf(" published as %s", node.published.c_str());
		if (node.latency >= 0)
			printf(", latency %" PRId64 " us", node.latency);
		if (node.lateNotices >= 0)
			printf(", %" PRId64 " late notices", node.lateNotices);
		printf("\n");
		for (const graph_endpoint& input : node.inputs)
			print_endpoint(node, input, false);
		for (const graph_endpoint& output : node.outputs)
			print_endpoint(node, output, true);
	}
}

// Builds the "format" object of one endpoint. Only raw audio gets the rate, channels, sample and
// buffer_size fields, so a reader of the JSON has to look at "type" first.
nlohmann::json format_json(const media_format& format) {
	nlohmann::json out;
	out["description"] = format_description(format);
	// The raw_audio member of the union may be read only for raw audio, so every other type
	// returns here.
	if (format.type != B_MEDIA_RAW_AUDIO) {
		out["type"] = format.type == B_MEDIA_UNKNOWN_TYPE ? "any" : "other";
		return out;
	}
	const media_raw_audio_format& audio = format.u.raw_audio;
	out["type"] = "raw_audio";
	// Zero is the kit's wildcard, a value not settled yet. It becomes null here and for the
	// channels and buffer size below, so that no reader takes 0 for a real rate or count.
	out["rate"] = audio.frame_rate != 0 ? nlohmann::json(audio.frame_rate)
	                                    : nlohmann::json(nullptr);
	out["channels"] = audio.channel_count != 0
	                      ? nlohmann::json(audio.channel_count)
	                      : nlohmann::json(nullptr);
	const char* sample = sample_name(audio.format);
	out["sample"] =
	    sample != nullptr ? nlohmann::json(sample) : nlohmann::json(nullptr);
	out["buffer_size"] = audio.buffer_size != 0
	                         ? nlohmann::json(audio.buffer_size)
	                         : nlohmann::json(nullptr);
	return out;
}

// Builds the whole document in memory and returns it as text. The -1 and empty-string marks of the
// snapshot become null here, so they do not leak into the JSON.
std::string graph_json(const media_graph& graph) {
	nlohmann::json nodes = nlohmann::json::array();
	for (const graph_node& node : graph.nodes) {
		nlohmann::json kinds = nlohmann::json::array();
		// The kinds are bits, and one node may have several: a filter gives ["producer",
		// "consumer"]. Bits other than these three are not listed, and a node with none of them
		// gives an empty array.
		if ((node.info.kinds & B_BUFFER_PRODUCER) != 0)
			kinds.push_back("producer");
		if ((node.info.kinds & B_BUFFER_CONSUMER) != 0)
			kinds.push_back("consumer");
		if ((node.info.kinds & B_TIME_SOURCE) != 0)
			kinds.push_back("time_source");
		// Shared by inputs and outputs so that both have the same fields. It captures the loop's
		// node by reference and is called only within the same round.
		auto endpoints = [&](const std::vector<graph_endpoint>& list) {
			nlohmann::json out = nlohmann::json::array();
			for (const graph_endpoint& endpoint : list) {
				// nlohmann::json makes an object of a braced list only when each entry is a pair
				// that starts with a string. An entry of another shape would turn the whole
				// endpoint into an array.
				out.push_back({
				    {"port", endpoint.port},
				    {"full_name", node.label + ":" + endpoint.port},
				    {"name", endpoint.name},
				    {"format", format_json(endpoint.format)},
				    {"connected", !endpoint.peer.empty()},
				    {"peer", endpoint.peer.empty()
				                 ? nlohmann::json(nullptr)
				                 : nlohmann::json(endpoint.peer)},
				    {"sent", endpoint.sent >= 0 ? nlohmann::json(endpoint.sent)
				                                : nlohmann::json(nullptr)},
				    {"refused", endpoint.refused >= 0
				                    ? nlohmann::json(endpoint.refused)
				                    : nlohmann::json(nullptr)},
				    {"skipped", endpoint.skipped >= 0
				                    ? nlohmann::json(endpoint.skipped)
				                    : nlohmann::json(nullptr)},
				});
			}
			return out;
		};
		nodes.push_back({
		    {"id", node.info.node},
		    {"label", node.label},
		    {"name", node.name},
		    {"published", node.published.empty()
		                      ? nlohmann::json(nullptr)
		                      : nlohmann::json(node.published)},
		    {"pid", node.info.owner_pid},
		    {"control_port", node.info.port},
		    {"kinds", kinds},
		    {"latency_us", node.latency >= 0 ? nlohmann::json(node.latency)
		                                     : nlohmann::json(nullptr)},
		    {"late_notices", node.lateNotices >= 0
		                         ? nlohmann::json(node.lateNotices)
		                         : nlohmann::json(nullptr)},
		    {"inputs", endpoints(node.inputs)},
		    {"outputs", endpoints(node.outputs)},
		});
	}
	nlohmann::json document = {{"version", kJsonVersion}, {"nodes", nodes}};
	// Every string is valid UTF-8 already; replacing is the guard should
	// one not be.
	return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// CLI11 keeps a reference to options->json and writes it while parsing, so `options` must still
// exist then.
void add_list_options(CLI::App& command, list_options* options) {
	command.add_flag("--json", options->json,
	                 "Print them as one JSON object (see docs/list-json.md)");
}

// Reads the complete snapshot before it prints anything, so a failed read leaves standard output
// empty and not with half a JSON object.
int list_media_nodes(const list_options& options) {
	status_t status = use_media_server();
	if (status != B_OK) {
		fprintf(stderr, "velmor-run: list: no media server: %s\n",
		        strerror_kit(status));
		return kExitFailure;
	}
	media_graph graph;
	std::string error;
	if (read_media_graph(&graph, &error) != B_OK) {
		fprintf(stderr, "velmor-run: list: %s\n", error.c_str());
		return kExitFailure;
	}
	if (options.json)
		printf("%s\n", graph_json(graph).c_str());
	else
		print_text(graph);
	// Standard output may be buffered, so a printf can succeed although the disk is full. The
	// flush brings such an error out, and ferror also finds one from an earlier write.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "velmor-run: list: cannot write to standard output\n");
		return kExitFile;
	}
	return kExitOK;
}
