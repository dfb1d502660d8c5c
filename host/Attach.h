// velmor-run attach: sinks attached to a node another program published.
// Main thread.
#pragma once

#include "SignalWatcher.h"

// Runs `velmor-run attach NAME ...` (argv[0] is "attach") and returns the
// exit status.
int attach_to_node(int argc, char** argv, SignalWatcher& signals);
