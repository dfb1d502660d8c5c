// velmor-run: the command-line host of the Velmor add-on. It reads the
// command line, takes SIGINT, SIGTERM, SIGHUP and SIGQUIT on a watcher
// thread (see SignalWatcher.h), and runs the job (or --describe) on the main
// thread. See README-options.md for the options and Job.h for the run
// itself.
#include <cstdio>
#include <cstring>
#include <vector>

#include "Attach.h"
#include "Job.h"
#include "ListNodes.h"
#include "MediaServices.h"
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
	// velmor-run attach NAME ...: sinks on a served node's open output.
	if (argc >= 2 && strcmp(argv[1], "attach") == 0)
		return attach_to_node(argc - 1, argv + 1, signals);

	// velmor-run serve NAME [options]: the job, with its Velmor node in the
	// media services under NAME, in real time, for other programs to
	// attach to while it streams.
	job_options options;
	std::vector<char*> arguments(argv, argv + argc);
	bool serveHelp =
	    argc >= 3 && strcmp(argv[1], "serve") == 0 &&
	    (strcmp(argv[2], "--help") == 0 || strcmp(argv[2], "-h") == 0);
	if (serveHelp) {
		// serve takes the job's options: their help.
		arguments.erase(arguments.begin() + 1);
	} else if (argc >= 2 && strcmp(argv[1], "serve") == 0) {
		if (argc < 3 || argv[2][0] == '-') {
			fprintf(stderr, "velmor-run: serve: give the name to publish the "
			                "node under (see --help)\n");
			return kExitUsage;
		}
		status_t served = use_media_server();
		if (served != B_OK) {
			fprintf(stderr, "velmor-run: serve: no media server: %s\n",
			        strerror_kit(served));
			return kExitFailure;
		}
		options.publishName = argv[2];
		arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
	}
	int status = parse_options(static_cast<int>(arguments.size()),
	                           arguments.data(), &options);
	if (status >= 0)
		return status;
	if (!options.publishName.empty() &&
	    options.runMode == BMediaNode::B_OFFLINE) {
		// Served streams run against the clock, so that a consumer that
		// attaches finds the stream going.
		options.runMode = BMediaNode::B_DECREASE_PRECISION;
		options.modeName = "realtime";
	}
	if (options.verbose)
		set_media_debug(true);
	install_node_diagnostics(options.quiet ? node_lines::kDrop
	                                       : node_lines::kShow);
	if (options.describe)
		return describe_add_on(options);
	return run_job(options, signals);
}
