// velmor-run's command tree: the main program (the job) and its
// subcommands, each with its own options and help, read with CLI11 and run.
// Main thread.
#pragma once

#include "SignalWatcher.h"

// Reads the command line, runs what it names and returns the exit status:
// 0 after --help or --version, kExitUsage after one line on standard error
// for any usage error, of the main program or of a subcommand.
int run_command_line(int argc, char** argv, SignalWatcher& signals);
