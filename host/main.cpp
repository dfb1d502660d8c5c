// velmor-run: the command-line host of the Velmor add-on. It reads the
// command line, takes SIGINT, SIGTERM, SIGHUP and SIGQUIT on a watcher
// thread (see SignalWatcher.h), and runs the job (or --describe) on the main
// thread. See README-options.md for the options and Job.h for the run
// itself.
#include <cstdio>
#include <cstring>

#include "Job.h"
#include "ListNodes.h"
#include "MediaDebug.h"
#include "NodeDiagnostics.h"
#include "Options.h"
#include "SignalWatcher.h"

int main(int argc, char** argv) {
	// Before any other thread exists, so that every thread blocks the
	// signals and only the watcher takes them.
	SignalWatcher signals;

	// velmor-run list: the nodes of the media services, in any program.
	if (argc >= 2 && strcmp(argv[1], "list") == 0)
		return list_media_nodes(argc - 1, argv + 1);

	job_options options;
	int status = parse_options(argc, argv, &options);
	if (status >= 0)
		return status;
	if (options.verbose)
		set_media_debug(true);
	install_node_diagnostics(options.quiet ? node_lines::kDrop
	                                       : node_lines::kShow);
	if (options.describe)
		return describe_add_on(options);
	return run_job(options, signals);
}
