// velmor-run top [--once] [--json]: live figures of the media services'
// nodes and outputs, refreshed each second in the manner of pw-top. Main
// thread.
#pragma once

#include "SignalWatcher.h"

namespace CLI {
class App;
}

struct top_options {
	bool once = false;
	bool json = false;
	// Seconds between two looks.
	double interval = 1;
};

// Adds top's options to `command`.
void add_top_options(CLI::App& command, top_options* options);
// Runs top until Ctrl-C (or after one refresh with --once) and returns the
// exit status.
int run_top(const top_options& options, SignalWatcher& signals);
