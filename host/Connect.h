// velmor-run connect SOURCE DESTINATION and velmor-run disconnect SOURCE
// DESTINATION: connect a node's free output to another node's free input,
// or take that connection apart again, by the NODE:PORT names list prints,
// in the manner of jack_connect and pw-link. Main thread.
#pragma once

#include <string>

namespace CLI {
class App;
}

struct connect_options {
	// NODE:out_ID and NODE:in_ID.
	std::string source;
	std::string destination;
	bool quiet = false;
};

// Adds the arguments and options of connect or disconnect to `command`.
void add_connect_options(CLI::App& command, connect_options* options);
// Runs connect (`connect` true) or disconnect and returns the exit status:
// 0; 1 when an endpoint is not there or not free (not so connected, for
// disconnect), or the roster refused; 2 for a name that is not NODE:PORT.
int connect_media_nodes(const connect_options& options, bool connect);
