// velmor-run list: the nodes of the media services. Main thread.
#pragma once

// Runs `velmor-run list [--json]` (argv[0] is "list") and returns the exit
// status.
int list_media_nodes(int argc, char** argv);
