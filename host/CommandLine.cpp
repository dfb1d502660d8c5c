// velmor-run's command tree, read with CLI11; see CommandLine.h. With no
// subcommand velmor-run runs the job; serve runs it with the Velmor node
// published; the others reach the media services. Every usage error, of
// whichever command, is one line "velmor-run: ... (see --help)" and exit
// status 2. Main thread.
#include "CommandLine.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "Attach.h"
#include "Connect.h"
#include "Graph.h"
#include "Job.h"
#include "ListNodes.h"
#include "MediaDebug.h"
#include "MediaServices.h"
#include "NodeDiagnostics.h"
#include "Options.h"
#include "SoundFile.h"
#include "Top.h"
#include "VelmorVersion.h"

namespace {

// Builds one CLI11 command tree, parses argv into option structs, and hands the filled struct to
// the function that runs the chosen command. The structs are locals of run_command_line, and the
// tree holds pointers into them, so both stay alive until the command returns. The steps go in
// order: parse, refuse misplaced options, check the command's own options, set up output, run. The
// checks between share one convention: -1 means carry on, and 0 or more is the exit status to
// return at once.
const char kDescription[] =
    "Streams a tone or a sound file through the Velmor fan-out node to\n"
    "any number of sinks, and checks that every sink received the stream\n"
    "byte for byte. With no arguments: a 440 Hz stereo tone of ten\n"
    "seconds, offline, to three checksum sinks. The subcommands reach the\n"
    "media services (velmor-media-server) that programs share.\n\n"
    "Exit status: 0 every sink got the whole stream unchanged; 1 other\n"
    "failure; 2 usage error; 3 unreadable or unwritable file, or no\n"
    "JACK server; 4 a sink lost or changed something; 5 the JACK server\n"
    "went away; 129/130/131/143 interrupted by\n"
    "SIGHUP/SIGINT/SIGQUIT/SIGTERM.";

const char kFooter[] =
    "Each subcommand has its own help: velmor-run SUBCOMMAND --help.";
const char kServeFooter[] =
    "With --null 0 and no --output the stream has no sink of its own: its\n"
    "consumers all attach.\n\n"
    "Exit status as the job's (see velmor-run --help); 1 also when no\n"
    "media server can be reached or started.";
const char kAttachFooter[] =
    "Exit status: 0 the sinks were attached and detached again; 1 no media\n"
    "server, no node of that name, or another failure; 2 usage error; 3 a\n"
    "file that cannot be written.";
const char kGraphFooter[] =
    "Exit status: 0 done; 1 no media server, or no Graphviz dot for a drawn\n"
    "file; 2 usage error; 3 a file that cannot be written.";
const char kConnectFooter[] =
    "Exit status: 0 done; 1 no media server, an endpoint that is not there\n"
    "or not free (not so connected, for disconnect), or a refusal of the\n"
    "nodes; 2 usage error.";
const char kServicesFooter[] =
    "Exit status: 0 done; 1 no media server, or a failure it reports; 2\n"
    "usage error.";

// Where the node's own lines and the kit's debug lines go, for every
// command alike.
void set_up_output(bool verbose, bool quiet, bool streamOnStdout = false) {
	if (verbose)
		set_media_debug(true);
	// Quiet wins over verbose for the node's lines but not for the debug lines: with both given,
	// set_media_debug is on and the node's lines are still dropped. When the stream itself is on
	// standard output, the lines must go to standard error, or they would land among the audio
	// bytes.
	install_node_diagnostics(
	    verbose && !quiet ? node_lines::kShow : node_lines::kDrop,
	    streamOnStdout ? STDERR_FILENO : STDOUT_FILENO);
}

// Whether the job writes its stream to standard output (-o -): its summary
// then goes to standard error.
bool streams_to_stdout(const job_options& options) {
	for (const sink_options& sink : options.sinks) {
		// One sink with the path "-" decides it, whatever the other sinks write; an empty sink
		// list gives false.
		if (sink.path == "-")
			return true;
	}
	return false;
}

// The subcommand's name and ": ", or "" for the main program.
std::string command_prefix(const CLI::App& app) {
	// CLI11 notes a subcommand as chosen before it parses that subcommand's arguments, so the name
	// is known even when the parse then throws. An error within attach thus reads "attach: ...".
	std::vector<CLI::App*> chosen = app.get_subcommands();
	return chosen.empty() ? std::string() : chosen.back()->get_name() + ": ";
}

// A subcommand takes the options after its name; the main program's given
// before it would be silently ignored.
int refuse_main_options(const CLI::App& app, const CLI::App& command) {
	for (const CLI::Option* option : app.get_options()) {
		// count() is 0 for an option left at its default, so only those really given are refused.
		// The first one found is reported and the rest are not looked at.
		if (option->count() > 0)
			return usage_error(command.get_name() + ": " + option->get_name() +
			                   " goes after " + command.get_name());
	}
	return -1;
}

// serve and the main program: the input is looked at before the media
// services start, so that a missing file is the same error either way.
int check_input_file(const job_options& options) {
	// No input, a JACK endpoint and an SRT endpoint have no file to open, so they pass unchecked.
	if (options.input.empty() || is_jack_endpoint(options.input) ||
	    is_srt_endpoint(options.input))
		return -1;
	std::string error;
	// Only the success of the opening counts: the reader is not handed on, and run_job gets
	// nothing but the options.
	if (SoundFileReader::Open(options.input, &error) == nullptr) {
		fprintf(stderr, "velmor-run: serve: cannot read %s: %s\n",
		        options.input.c_str(), error.c_str());
		return kExitFile;
	}
	return -1;
}

// Everything that can be refused locally, the options and then the input file, is settled before
// use_media_server, so a mistake there ends the run without a media server being involved.
int run_serve(const CLI::App& command, job_arguments& arguments,
              job_options& options, SignalWatcher& signals) {
	int status = finish_job_options(command, arguments, &options);
	if (status >= 0)
		return status;
	// This has to follow finish_job_options, so that it tests the mode the finished options hold.
	// Only offline is replaced; any other mode stays as it was.
	if (options.runMode == BMediaNode::B_OFFLINE) {
		// Served streams run against the clock, so that a consumer that
		// attaches finds the stream going.
		options.runMode = BMediaNode::B_DECREASE_PRECISION;
		// Changed together with runMode, so that the name and the mode keep saying the same thing.
		options.modeName = "realtime";
	}
	status = check_input_file(options);
	if (status >= 0)
		return status;
	status_t served = use_media_server();
	if (served != B_OK) {
		fprintf(stderr, "velmor-run: serve: no media server: %s\n",
		        strerror_kit(served));
		return kExitFailure;
	}
	set_up_output(options.verbose, options.quiet, streams_to_stdout(options));
	return run_job(options, signals);
}

} // namespace

int run_command_line(int argc, char** argv, SignalWatcher& signals) {
	CLI::App app(kDescription, "velmor-run");
	app.set_version_flag("--version", "velmor-run " VELMOR_VERSION);
	app.footer(kFooter);
	// From none to one: none leaves the job to run, and the upper limit is what lets
	// chosen.front() below stand for the whole choice.
	app.require_subcommand(0, 1);

	job_options job;
	job_arguments jobArguments;
	add_job_options(app, &job, &jobArguments);
	app.add_flag("--describe", job.describe,
	             "Load the add-on, print its flavor and the node's input and "
	             "outputs, and exit");

	// Options every subcommand of the media services takes.
	bool verbose = false;
	// One flag variable serves all the subcommands given it, which works because at most one of
	// them is parsed in a run. serve is not among them: its verbosity comes from its own
	// job_options.
	auto addVerbose = [&](CLI::App* command) {
		command->add_flag("--verbose,-v", verbose,
		                  "Also print the kit's own debug lines on standard "
		                  "error");
	};

	CLI::App* serve = app.add_subcommand(
	    "serve", "Run the job in real time with its Velmor node published as "
	             "NAME, for other programs to attach to while it streams");
	// serve takes the job's options too, but into structs of its own, so values given to the main
	// program never mix with those given to serve.
	job_options served;
	job_arguments servedArguments;
	// A name without dashes makes this a positional argument. As it is required, leaving it out
	// already fails in parse.
	serve->add_option("NAME", served.publishName,
	                  "The name to publish the node under")
	    ->required();
	add_job_options(*serve, &served, &servedArguments);
	serve->footer(kServeFooter);

	CLI::App* attach = app.add_subcommand(
	    "attach", "Attach sinks to the open output of the node published as "
	              "NAME, record until Ctrl-C or --seconds, and detach");
	attach_options attachOptions;
	add_attach_options(*attach, &attachOptions);
	addVerbose(attach);
	attach->footer(kAttachFooter);

	CLI::App* list = app.add_subcommand(
	    "list", "List the nodes of every program, their inputs, outputs and "
	            "connections");
	list_options listOptions;
	add_list_options(*list, &listOptions);
	addVerbose(list);
	list->footer(kServicesFooter);

	CLI::App* top = app.add_subcommand(
	    "top", "Show live figures of every node and output, refreshed each "
	           "second");
	top_options topOptions;
	add_top_options(*top, &topOptions);
	addVerbose(top);
	top->footer(kServicesFooter);

	CLI::App* graph = app.add_subcommand(
	    "graph", "Print the graph of every program's nodes as Graphviz DOT, "
	             "or draw it into a file");
	graph_options graphOptions;
	add_graph_options(*graph, &graphOptions);
	addVerbose(graph);
	graph->footer(kGraphFooter);

	// Shared by connect and disconnect, which take the same arguments; only the one parsed fills
	// it.
	connect_options connectOptions;
	CLI::App* connect = app.add_subcommand(
	    "connect", "Connect a node's free output to another node's free "
	               "input, by the NODE:PORT names list prints");
	add_connect_options(*connect, &connectOptions);
	addVerbose(connect);
	connect->footer(kConnectFooter);
	CLI::App* disconnect = app.add_subcommand(
	    "disconnect", "Take apart the connection of an output to an input, "
	                  "by the NODE:PORT names list prints");
	add_connect_options(*disconnect, &connectOptions);
	addVerbose(disconnect);
	disconnect->footer(kConnectFooter);

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError& error) {
		// CLI11 also throws for --help and --version, with exit code 0. app.exit then prints the
		// text asked for and returns 0; the real errors go on to usage_error.
		if (error.get_exit_code() == 0)
			return app.exit(error);
		return usage_error(command_prefix(app) + error.what());
	}
	// Has to come after parse: CLI11 has copied the arguments into strings of its own by now, so a
	// change to argv no longer reaches the parsed options.
	hide_srt_passphrases(argc, argv);

	std::vector<CLI::App*> chosen = app.get_subcommands();
	if (chosen.empty()) {
		// Runs before the describe test too, so options that do not fit together are refused even
		// with --describe.
		int status = finish_job_options(app, jobArguments, &job);
		if (status >= 0)
			return status;
		set_up_output(job.verbose, job.quiet, streams_to_stdout(job));
		if (job.describe)
			return describe_add_on(job);
		return run_job(job, signals);
	}
	CLI::App* command = chosen.front();
	// Asked once here for every subcommand, before any of them checks its own options or sets up
	// output.
	int status = refuse_main_options(app, *command);
	if (status >= 0)
		return status;
	// The pointers add_subcommand returned identify the command, so no name is compared. run_serve
	// sets up the output itself, as it needs to know whether a sink writes to standard output.
	if (command == serve)
		return run_serve(*serve, servedArguments, served, signals);
	if (command == attach) {
		status = check_attach_options(&attachOptions);
		if (status >= 0)
			return status;
		set_up_output(verbose, attachOptions.quiet);
		return attach_to_node(attachOptions, signals);
	}
	if (command == top) {
		set_up_output(verbose, false);
		return run_top(topOptions, signals);
	}
	if (command == graph) {
		status = check_graph_options(graphOptions);
		if (status >= 0)
			return status;
		set_up_output(verbose, false);
		return draw_media_graph(graphOptions);
	}
	if (command == connect || command == disconnect) {
		set_up_output(verbose, connectOptions.quiet);
		return connect_media_nodes(connectOptions, command == connect);
	}
	// Only list is left at this point. A new subcommand needs a branch of its own above, or it
	// would end up here and print the list.
	set_up_output(verbose, false);
	return list_media_nodes(listOptions);
}
