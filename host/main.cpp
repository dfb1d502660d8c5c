// velmor-run: the command-line host of the Velmor add-on. It takes SIGINT,
// SIGTERM, SIGHUP and SIGQUIT on a watcher thread (see SignalWatcher.h), and
// reads and runs its command line on the main thread (see CommandLine.h for
// the commands, Job.h for the run itself).
#include "CommandLine.h"
#include "SignalWatcher.h"

int main(int argc, char** argv) {
	// Before any other thread exists, so that every thread blocks the
	// signals and only the watcher takes them.
	SignalWatcher signals;
	return run_command_line(argc, argv, signals);
}
