// velmor-run list [--json]: the nodes of the user's media services (the
// media server's registry), each with its inputs and outputs and what they
// are connected to, in the manner of jack_lsp -c or pw-link -l. Main thread;
// the inputs and outputs come from each node's own control thread, in
// whatever program it lives, through the roster.
#include "ListNodes.h"

#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "MediaRoster.h"
#include "MediaServices.h"
#include "Options.h"

namespace {

constexpr int32 kMostEndpoints = 256;

std::string json_string(const char* text) {
	std::string out = "\"";
	for (const char* c = text; *c != '\0'; c++) {
		unsigned char byte = static_cast<unsigned char>(*c);
		if (byte == '"' || byte == '\\') {
			out += '\\';
			out += *c;
		} else if (byte < 0x20) {
			char escaped[8];
			snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
			out += escaped;
		} else {
			out += *c;
		}
	}
	return out + "\"";
}

struct listed_node {
	media_node_info info;
	std::vector<media_input> inputs;
	std::vector<media_output> outputs;
};

void list_endpoints(listed_node* node) {
	BMediaRoster* roster = BMediaRoster::Roster();
	media_node which;
	which.node = node->info.node;
	which.port = node->info.port;
	which.kind = node->info.kinds;
	int32 count = 0;
	if ((which.kind & B_BUFFER_CONSUMER) != 0) {
		node->inputs.resize(kMostEndpoints);
		if (roster->GetAllInputsFor(which, node->inputs.data(), kMostEndpoints,
		                            &count) != B_OK)
			count = 0;
		node->inputs.resize(std::min(count, kMostEndpoints));
	}
	if ((which.kind & B_BUFFER_PRODUCER) != 0) {
		node->outputs.resize(kMostEndpoints);
		if (roster->GetAllOutputsFor(which, node->outputs.data(),
		                             kMostEndpoints, &count) != B_OK)
			count = 0;
		node->outputs.resize(std::min(count, kMostEndpoints));
	}
}

void print_text(const std::vector<listed_node>& nodes) {
	for (const listed_node& node : nodes) {
		printf("%" PRId32 " %s (pid %" PRId32 ")", node.info.node,
		       node.info.name, node.info.owner_pid);
		if (node.info.published[0] != '\0')
			printf(" published as %s", node.info.published);
		printf("\n");
		for (const media_input& input : node.inputs) {
			printf("  input %s", input.name);
			if (input.source != media_source::null)
				printf(" <- port %" PRId32 " output %" PRId32,
				       input.source.port, input.source.id);
			printf("\n");
		}
		for (const media_output& output : node.outputs) {
			printf("  output %s", output.name);
			if (output.destination != media_destination::null)
				printf(" -> port %" PRId32 " input %" PRId32,
				       output.destination.port, output.destination.id);
			printf("\n");
		}
	}
}

void print_json(const std::vector<listed_node>& nodes) {
	printf("[");
	for (size_t n = 0; n < nodes.size(); n++) {
		const listed_node& node = nodes[n];
		printf("%s\n  {\"node\": %" PRId32 ", \"name\": %s, \"pid\": %" PRId32
		       ", \"port\": %" PRId32 ", \"published\": %s,\n   \"inputs\": [",
		       n == 0 ? "" : ",", node.info.node,
		       json_string(node.info.name).c_str(), node.info.owner_pid,
		       node.info.port, json_string(node.info.published).c_str());
		for (size_t i = 0; i < node.inputs.size(); i++) {
			const media_input& input = node.inputs[i];
			printf("%s{\"name\": %s, \"connected\": %s, \"source\": {\"port\": "
			       "%" PRId32 ", \"id\": %" PRId32 "}}",
			       i == 0 ? "" : ", ", json_string(input.name).c_str(),
			       input.source != media_source::null ? "true" : "false",
			       input.source.port, input.source.id);
		}
		printf("],\n   \"outputs\": [");
		for (size_t i = 0; i < node.outputs.size(); i++) {
			const media_output& output = node.outputs[i];
			printf("%s{\"name\": %s, \"connected\": %s, \"destination\": "
			       "{\"port\": %" PRId32 ", \"id\": %" PRId32 "}}",
			       i == 0 ? "" : ", ", json_string(output.name).c_str(),
			       output.destination != media_destination::null ? "true"
			                                                     : "false",
			       output.destination.port, output.destination.id);
		}
		printf("]}");
	}
	printf("%s]\n", nodes.empty() ? "" : "\n");
}

} // namespace

void add_list_options(CLI::App& command, list_options* options) {
	command.add_flag("--json", options->json, "Print them as JSON");
}

int list_media_nodes(const list_options& options) {
	status_t status = use_media_server();
	if (status != B_OK) {
		fprintf(stderr, "velmor-run: no media server: %s\n",
		        strerror_kit(status));
		return kExitFailure;
	}
	std::vector<listed_node> nodes;
	media_node_id after = 0;
	for (;;) {
		listed_node node;
		status = get_next_media_node_info(after, &node.info);
		if (status == B_BAD_INDEX)
			break;
		if (status != B_OK) {
			fprintf(stderr, "velmor-run: the media server: %s\n",
			        strerror_kit(status));
			return kExitFailure;
		}
		after = node.info.node;
		list_endpoints(&node);
		nodes.push_back(node);
	}
	if (options.json)
		print_json(nodes);
	else
		print_text(nodes);
	return kExitOK;
}
