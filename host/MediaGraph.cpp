// A snapshot of the media services; see MediaGraph.h. Main thread.
#include "MediaGraph.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "MediaRoster.h"

namespace {

// The size of each array handed to the kit. The counts that come back are cut to it before use: a
// reported 300 keeps the first 256 entries and never reads past the array.
constexpr int32 kMostEndpoints = 256;

// The length of the well-formed UTF-8 sequence at `bytes` (of `left`
// bytes), 0 when there is none, or -1 when the bytes are a well-formed
// start that the end cuts short.
int sequence_length(const unsigned char* bytes, size_t left) {
	// Read without a look at `left`, so the caller must have at least one byte; the loop condition
	// in valid_utf8 sees to that.
	const unsigned char lead = bytes[0];
	if (lead < 0x80)
		return 1;
	int length = 0;
	// The range of the second byte alone; later bytes always use 0x80 to 0xBF. Some lead bytes
	// narrow it below.
	unsigned char low = 0x80, high = 0xBF;
	// 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
	if (lead >= 0xC2 && lead <= 0xDF) {
		length = 2;
	} else if (lead >= 0xE0 && lead <= 0xEF) {
		length = 3;
		// No overlong forms, no surrogates.
		if (lead == 0xE0)
			low = 0xA0;
		if (lead == 0xED)
			high = 0x9F;
	} else if (lead >= 0xF0 && lead <= 0xF4) {
		length = 4;
		if (lead == 0xF0)
			low = 0x90;
		// Keeps four-byte sequences at or below U+10FFFF, the last code point; lead bytes above
		// 0xF4 would all lie beyond it.
		if (lead == 0xF4)
			high = 0x8F;
	} else {
		return 0;
	}
	for (int i = 1; i < length; i++) {
		// Reached only when the bytes so far were right. E2 82 at the end gives -1, but E2 41
		// gives 0 however much follows.
		if (size_t(i) >= left)
			return -1;
		const unsigned char next = bytes[i];
		if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
			return 0;
	}
	return length;
}

// Names an endpoint's own port and the port in its peer's name alike, "in_3" for example, so that
// a peer can be passed back to FindInput or FindOutput.
std::string port_name(const char* kind, int32 id) {
	return std::string(kind) + "_" + std::to_string(id);
}

// The producer's counts, on the outputs they belong to.
void read_send_counts(graph_node* node) {
	std::vector<media_send_count> counts(kMostEndpoints);
	int32 count = 0;
	int64 late = 0;
	if (get_media_send_counts(node->Node(), counts.data(), kMostEndpoints,
	                          &count, &late) != B_OK)
		return;
	node->lateNotices = late;
	counts.resize(size_t(std::min(count, kMostEndpoints)));
	for (graph_endpoint& output : node->outputs) {
		// An open output has no consumer to count for and keeps its -1 values.
		if (output.destination == media_destination::null)
			continue;
		// The producer has answered, so a connected output it lists no entry for shows 0 and not
		// "unknown".
		output.sent = 0;
		output.refused = 0;
		output.skipped = 0;
		for (const media_send_count& each : counts) {
			if (each.destination == output.destination) {
				output.sent = each.sent;
				output.refused = each.refused;
				output.skipped = each.skipped;
			}
		}
	}
}

} // namespace

// Copies well-formed sequences whole and steps over a bad byte singly, so the byte after it gets
// its own chance: E2 41 becomes U+FFFD and "A". Without `cutShort`, a trailing E2 82 becomes two
// replacements.
std::string valid_utf8(const char* text, size_t size, bool cutShort) {
	static const char kReplacement[] = "\xEF\xBF\xBD";
	const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
	std::string out;
	out.reserve(size);
	for (size_t at = 0; at < size;) {
		int length = sequence_length(bytes + at, size - at);
		if (length < 0 && cutShort)
			break;
		if (length <= 0) {
			out += kReplacement;
			at++;
			continue;
		}
		out.append(text + at, size_t(length));
		at += size_t(length);
	}
	return out;
}

// The length is bounded by the field, so a name without a terminator is not read past its end.
std::string valid_utf8_name(const char (&name)[B_MEDIA_NAME_LENGTH]) {
	size_t size = strnlen(name, B_MEDIA_NAME_LENGTH);
	return valid_utf8(name, size, size >= B_MEDIA_NAME_LENGTH - 1);
}

media_node graph_node::Node() const {
	media_node which;
	which.node = info.node;
	which.port = info.port;
	which.kind = info.kinds;
	return which;
}

// Labels go first: a node labelled "7" is found before the node whose id is 7. The pointer leads
// into `nodes` and is good only until that vector changes.
const graph_node* media_graph::FindNode(const std::string& label) const {
	for (const graph_node& node : nodes) {
		if (node.label == label)
			return &node;
	}
	// A node's id names it too.
	for (const graph_node& node : nodes) {
		if (std::to_string(node.info.node) == label)
			return &node;
	}
	return nullptr;
}

namespace {

const graph_endpoint* find_endpoint(const media_graph& graph,
                                    const std::string& name, bool output,
                                    const graph_node** outNode) {
	// The last colon separates the two parts, since a label may hold colons and a port name does
	// not: "a:b:in_0" is port "in_0" of node "a:b".
	size_t colon = name.rfind(':');
	if (colon == std::string::npos)
		return nullptr;
	const graph_node* node = graph.FindNode(name.substr(0, colon));
	if (node == nullptr)
		return nullptr;
	const std::string port = name.substr(colon + 1);
	for (const graph_endpoint& endpoint :
	     output ? node->outputs : node->inputs) {
		if (endpoint.port == port) {
			// `*outNode` is written only on success; otherwise it keeps what the caller put there.
			if (outNode != nullptr)
				*outNode = node;
			return &endpoint;
		}
	}
	return nullptr;
}

} // namespace

const graph_endpoint* media_graph::FindOutput(
    const std::string& name, const graph_node** outNode) const {
	return find_endpoint(*this, name, true, outNode);
}

const graph_endpoint* media_graph::FindInput(
    const std::string& name, const graph_node** outNode) const {
	return find_endpoint(*this, name, false, outNode);
}

// Works in three passes: the nodes, their labels, then their endpoints. The labels must be final
// before the third, because a peer's name is made from another node's label. An error in the first
// pass leaves a partial graph without labels.
status_t read_media_graph(media_graph* graph, std::string* error) {
	BMediaRoster* roster = BMediaRoster::Roster();
	graph->nodes.clear();
	// The id of the last node read; each call asks for the one after it, and B_BAD_INDEX is the
	// normal end.
	media_node_id after = 0;
	for (;;) {
		graph_node node;
		status_t status = get_next_media_node_info(after, &node.info);
		if (status == B_BAD_INDEX)
			break;
		if (status != B_OK) {
			*error = std::string("the media server: ") + strerror_kit(status);
			return status;
		}
		after = node.info.node;
		node.name = valid_utf8_name(node.info.name);
		node.published = valid_utf8_name(node.info.published);
		graph->nodes.push_back(node);
	}

	// Labels: unique, so that every endpoint has a name of its own.
	std::map<std::string, int> uses;
	for (graph_node& node : graph->nodes) {
		node.label = node.published.empty() ? node.name : node.published;
		uses[node.label]++;
	}
	std::map<port_id, const graph_node*> byPort;
	for (graph_node& node : graph->nodes) {
		// The count is looked up under the plain label, before the suffix changes it. Two nodes
		// "Tone" with ids 4 and 9 become "Tone#4" and "Tone#9", and a nameless node 5 becomes
		// "#5".
		if (uses[node.label] > 1 || node.label.empty())
			node.label += "#" + std::to_string(node.info.node);
		// These pointers hold because nothing is added to or removed from graph->nodes after this.
		byPort[node.info.port] = &node;
	}
	// A connection may lead to a port that no node in this snapshot has, for instance when its
	// node registered after the first pass. The peer then reads like "port 123:out_0".
	auto labelOf = [&](port_id port) {
		auto found = byPort.find(port);
		return found != byPort.end() ? found->second->label
		                             : "port " + std::to_string(port);
	};

	// A node that went away meanwhile shows without endpoints.
	for (graph_node& node : graph->nodes) {
		const media_node which = node.Node();
		int32 count = 0;
		if ((which.kind & B_BUFFER_CONSUMER) != 0) {
			std::vector<media_input> inputs(kMostEndpoints);
			if (roster->GetAllInputsFor(which, inputs.data(), kMostEndpoints,
			                            &count) != B_OK)
				count = 0;
			inputs.resize(size_t(std::min(count, kMostEndpoints)));
			for (const media_input& input : inputs) {
				graph_endpoint endpoint;
				endpoint.port = port_name("in", input.destination.id);
				endpoint.name = valid_utf8_name(input.name);
				endpoint.format = input.format;
				endpoint.source = input.source;
				endpoint.destination = input.destination;
				if (input.source != media_source::null)
					endpoint.peer = labelOf(input.source.port) + ":" +
					                port_name("out", input.source.id);
				node.inputs.push_back(endpoint);
			}
		}
		if ((which.kind & B_BUFFER_PRODUCER) != 0) {
			std::vector<media_output> outputs(kMostEndpoints);
			if (roster->GetAllOutputsFor(which, outputs.data(), kMostEndpoints,
			                             &count) != B_OK)
				count = 0;
			outputs.resize(size_t(std::min(count, kMostEndpoints)));
			for (const media_output& output : outputs) {
				graph_endpoint endpoint;
				endpoint.port = port_name("out", output.source.id);
				endpoint.name = valid_utf8_name(output.name);
				endpoint.format = output.format;
				endpoint.source = output.source;
				endpoint.destination = output.destination;
				if (output.destination != media_destination::null)
					endpoint.peer = labelOf(output.destination.port) + ":" +
					                port_name("in", output.destination.id);
				node.outputs.push_back(endpoint);
			}
		}
		// Has to follow the outputs above, since it writes its counts into them.
		if ((which.kind & B_BUFFER_PRODUCER) != 0)
			read_send_counts(&node);
		bigtime_t latency = 0;
		// A node that neither produces nor consumes buffers is not asked, and its latency stays
		// -1.
		if ((which.kind & (B_BUFFER_CONSUMER | B_BUFFER_PRODUCER)) != 0 &&
		    roster->GetLatencyFor(which, &latency) == B_OK)
			node.latency = latency;
	}
	return B_OK;
}
