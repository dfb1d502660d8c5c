// velmor-run attach: sinks attached to a node another program published.
// Main thread.
#pragma once

#include <string>
#include <vector>

#include "SignalWatcher.h"
#include "SupportDefs.h"

namespace CLI {
class App;
}

struct attach_options {
	// The name the node was published under.
	std::string name;
	std::vector<std::string> outputs;
	int32 nullSinks = 0;
	// 0: until Ctrl-C.
	double seconds = 0;
	bigtime_t latency = 0;
	bool playOut = false;
	bool quiet = false;
};

// Adds attach's arguments and options to `command`.
void add_attach_options(CLI::App& command, attach_options* options);
// After parsing: what the options say together, and the outputs' types and
// folders. Returns -1 when attach may run, else the exit status after one
// line on standard error (kExitUsage, or kExitFile for a folder that is
// not there).
int check_attach_options(attach_options* options);
// Runs attach and returns the exit status.
int attach_to_node(const attach_options& options, SignalWatcher& signals);
