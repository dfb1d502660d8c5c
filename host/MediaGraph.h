// What the media services hold at one moment, as the commands around the
// media server show it (list, graph, connect, top): every registered node of
// every program with its inputs and outputs, each endpoint named
// "NODE:PORT" as jack_lsp names them, and valid UTF-8 whatever bytes the
// nodes gave. Main thread; the endpoints come from each node's own control
// thread, in whatever program it lives, through the roster.
#pragma once

#include <string>
#include <vector>

#include "MediaDefs.h"
#include "MediaServices.h"

struct graph_endpoint {
	// "in_ID" for an input, "out_ID" for an output: the id of its
	// destination or source, unique among the node's inputs or outputs.
	std::string port;
	// The name the node gives it, as valid UTF-8.
	std::string name;
	media_format format;
	// The other end, "NODE:PORT", or empty when it is not connected.
	std::string peer;
	media_source source;
	media_destination destination;
	// An output's buffers that reached its consumer, the sends that failed,
	// and the buffers its consumer missed (the failed sends, and those the
	// producer sent to its other consumers and not to this one, for want of
	// a free buffer, say), since it was connected; -1 when not known (an
	// input, an open output, a producer that did not answer).
	int64 sent = -1;
	int64 refused = -1;
	int64 skipped = -1;
};

struct graph_node {
	media_node_info info;
	// The name the commands use for it: the name it was published under,
	// else its own name; either followed by "#ID" when another node has
	// the same. Valid UTF-8.
	std::string label;
	// Its own name and its published name, as valid UTF-8.
	std::string name;
	std::string published;
	// The latency upstream nodes see (the roster's GetLatencyFor), or -1
	// when the node did not say.
	bigtime_t latency = -1;
	// A producer's late notices, -1 when not known.
	int64 lateNotices = -1;
	std::vector<graph_endpoint> inputs;
	std::vector<graph_endpoint> outputs;

	media_node Node() const;
};

struct media_graph {
	std::vector<graph_node> nodes;

	// The node labelled `label`, or one whose id it is; NULL if none.
	const graph_node* FindNode(const std::string& label) const;
	// The endpoint that "NODE:PORT" names among the node's outputs or
	// inputs; NULL if none.
	const graph_endpoint* FindOutput(const std::string& name,
	                                 const graph_node** outNode = nullptr) const;
	const graph_endpoint* FindInput(const std::string& name,
	                                const graph_node** outNode = nullptr) const;
};

// Reads every registered node of the media services. B_OK, or the error of
// the media server, with what failed in `*error`. Call use_media_server()
// first.
status_t read_media_graph(media_graph* graph, std::string* error);

// `size` bytes as valid UTF-8: every byte that is not part of a well-formed
// sequence becomes U+FFFD, except, when `cutShort`, a sequence the end cut
// short, which is dropped.
std::string valid_utf8(const char* bytes, size_t size, bool cutShort);
// A terminated name of at most B_MEDIA_NAME_LENGTH bytes as valid UTF-8; a
// name that fills the field was cut there, maybe inside a character.
std::string valid_utf8_name(const char (&name)[B_MEDIA_NAME_LENGTH]);
