// velmor-run list: the nodes of the media services. Main thread.
#pragma once

namespace CLI {
class App;
}

struct list_options {
	bool json = false;
};

// Adds list's options to `command`.
void add_list_options(CLI::App& command, list_options* options);
// Runs list and returns the exit status.
int list_media_nodes(const list_options& options);
