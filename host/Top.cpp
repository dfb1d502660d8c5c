// velmor-run top: two looks at the media services a refresh apart (see
// MediaGraph.h), and what changed between them: for each node its latency
// and late notices, for each connected output the buffers a second that
// reached its consumer, the sends that failed, and the consumer's program;
// the buffers held across the services from the media server's counts.
// Text for a terminal (redrawn in place), or one JSON object per refresh
// (docs/schemas/top.schema.json). Main thread.
#include "Top.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "MediaGraph.h"
#include "MediaServices.h"
#include "OS.h"
#include "Options.h"

namespace {

constexpr int kJsonVersion = 1;
// The longest nap while waiting for the next refresh, and so about the longest a signal goes
// unnoticed there.
constexpr bigtime_t kSignalLook = 50000;

struct look {
	media_graph graph;
	bigtime_t when = 0;
	int32 heldBuffers = -1;
};

// Only the graph decides the status; when the server's counts cannot be had, the look is still
// good and heldBuffers is -1. The time is taken after the graph is read, the same way for both
// looks, so their difference is close to the time between the counts.
status_t take_look(look* into, std::string* error) {
	status_t status = read_media_graph(&into->graph, error);
	into->when = system_time();
	media_server_counts counts;
	into->heldBuffers =
	    get_media_server_counts(&counts) == B_OK ? counts.held_buffers : -1;
	return status;
}

// The per second figure of a count between two looks, or -1.
double rate(int64 before, int64 now, double seconds) {
	// A count below the earlier one has started again and gives no rate. From 1000 to 1094 in 2
	// seconds gives 47 a second.
	if (before < 0 || now < 0 || now < before || seconds <= 0)
		return -1;
	return double(now - before) / seconds;
}

// Points into the graph of the newer look and is good only as long as that look is. A rate of -1
// means unknown, which is not the same as 0.
struct output_figures {
	const graph_node* node;
	const graph_endpoint* output;
	// The consumer's program, or -1.
	int32 consumerPid = -1;
	double buffersPerSecond = -1;
	double refusedPerSecond = -1;
	double skippedPerSecond = -1;
};

struct node_figures {
	const graph_node* node;
	double latePerSecond = -1;
	std::vector<output_figures> outputs;
};

// Matches nodes by id and outputs by "label:port". What has no match in the earlier look is still
// listed, with rates of -1, and what is gone from the newer look is left out. Both looks must
// outlive the call, and `now` also the result, which points into it.
std::vector<node_figures> compare(const look& before, const look& now) {
	const double seconds = double(now.when - before.when) / 1e6;
	std::map<std::string, const graph_endpoint*> earlier;
	std::map<media_node_id, const graph_node*> earlierNodes;
	for (const graph_node& node : before.graph.nodes) {
		earlierNodes[node.info.node] = &node;
		for (const graph_endpoint& output : node.outputs)
			earlier[node.label + ":" + output.port] = &output;
	}
	std::vector<node_figures> figures;
	for (const graph_node& node : now.graph.nodes) {
		node_figures each;
		each.node = &node;
		auto was = earlierNodes.find(node.info.node);
		if (was != earlierNodes.end())
			each.latePerSecond =
			    rate(was->second->lateNotices, node.lateNotices, seconds);
		for (const graph_endpoint& output : node.outputs) {
			// Outputs without a peer carry nothing and get no row.
			if (output.peer.empty())
				continue;
			output_figures out;
			out.node = &node;
			out.output = &output;
			const graph_node* consumer = nullptr;
			if (now.graph.FindInput(output.peer, &consumer) != nullptr)
				out.consumerPid = consumer->info.owner_pid;
			auto previous = earlier.find(node.label + ":" + output.port);
			// The same connection at both looks: counts of one connection.
			if (previous != earlier.end() &&
			    previous->second->destination == output.destination) {
				// An output connected to another destination since the last look skips this and
				// keeps its -1, as the difference would mix the counts of two connections.
				out.buffersPerSecond =
				    rate(previous->second->sent, output.sent, seconds);
				out.refusedPerSecond =
				    rate(previous->second->refused, output.refused, seconds);
				out.skippedPerSecond =
				    rate(previous->second->skipped, output.skipped, seconds);
			}
			each.outputs.push_back(out);
		}
		figures.push_back(each);
	}
	return figures;
}

// Unknown values become null, so that a reader of the JSON can tell them from a true 0.
nlohmann::json number_or_null(double value) {
	return value >= 0 ? nlohmann::json(value) : nlohmann::json(nullptr);
}
nlohmann::json number_or_null(int64 value) {
	return value >= 0 ? nlohmann::json(value) : nlohmann::json(nullptr);
}

std::string figures_json(const look& now, double seconds,
                         const std::vector<node_figures>& figures) {
	nlohmann::json nodes = nlohmann::json::array();
	for (const node_figures& each : figures) {
		nlohmann::json outputs = nlohmann::json::array();
		for (const output_figures& out : each.outputs) {
			outputs.push_back({
			    {"full_name", each.node->label + ":" + out.output->port},
			    {"peer", out.output->peer},
			    {"consumer_pid", out.consumerPid >= 0
			                         ? nlohmann::json(out.consumerPid)
			                         : nlohmann::json(nullptr)},
			    {"sent", number_or_null(out.output->sent)},
			    {"refused", number_or_null(out.output->refused)},
			    {"buffers_per_second", number_or_null(out.buffersPerSecond)},
			    {"refused_per_second", number_or_null(out.refusedPerSecond)},
			    {"skipped", number_or_null(out.output->skipped)},
			    {"skipped_per_second", number_or_null(out.skippedPerSecond)},
			});
		}
		nodes.push_back({
		    {"id", each.node->info.node},
		    {"label", each.node->label},
		    {"name", each.node->name},
		    {"pid", each.node->info.owner_pid},
		    {"latency_us", number_or_null(int64(each.node->latency))},
		    {"late_notices", number_or_null(each.node->lateNotices)},
		    {"late_per_second", number_or_null(each.latePerSecond)},
		    {"outputs", outputs},
		});
	}
	nlohmann::json document = {
	    {"version", kJsonVersion},
	    {"interval_s", seconds},
	    {"held_buffers", now.heldBuffers >= 0 ? nlohmann::json(now.heldBuffers)
	                                          : nlohmann::json(nullptr)},
	    {"nodes", nodes},
	};
	// An indent of -1 puts the whole object on one line, as a reader taking one object a line
	// needs. Labels and names may hold bytes that are not UTF-8; these are replaced, where the
	// default handler would throw.
	return document.dump(-1, ' ', false,
	                     nlohmann::json::error_handler_t::replace);
}

// `format` must take exactly one double. Unknown values show as "-" and a real 0 as a number.
std::string figure(double value, const char* format) {
	if (value < 0)
		return "-";
	char text[32];
	snprintf(text, sizeof(text), format, value);
	return text;
}

std::string count(int64 value) {
	return value < 0 ? std::string("-") : std::to_string(value);
}

// Each node gets one row, followed by one for each connected output. All rows share the header's
// column widths, so a change to one format has to be made in all three; cells that do not apply
// are printed as empty strings to keep the columns in line.
void print_figures(const look& now, const std::vector<node_figures>& figures) {
	printf("%zu nodes, %s buffers held\n", figures.size(),
	       now.heldBuffers >= 0 ? std::to_string(now.heldBuffers).c_str()
	                            : "?");
	printf("%-32s %8s %10s %8s %8s %10s %s\n", "NODE / OUTPUT", "BUF/S",
	       "SENT", "SKIPPED", "LATE/S", "LATENCY", "PEER (PID)");
	for (const node_figures& each : figures) {
		const graph_node& node = *each.node;
		std::string latency =
		    node.latency >= 0 ? std::to_string(node.latency) + " us" : "-";
		printf("%-32s %8s %10s %8s %8s %10s pid %" PRId32 "\n",
		       node.label.c_str(), "", "", "",
		       figure(each.latePerSecond, "%.1f").c_str(), latency.c_str(),
		       node.info.owner_pid);
		for (const output_figures& out : each.outputs) {
			std::string name = "  " + node.label + ":" + out.output->port;
			printf("%-32s %8s %10s %8s %8s %10s %s (%s)\n", name.c_str(),
			       figure(out.buffersPerSecond, "%.1f").c_str(),
			       count(out.output->sent).c_str(),
			       count(out.output->skipped).c_str(), "", "",
			       out.output->peer.c_str(),
			       out.consumerPid >= 0 ? std::to_string(out.consumerPid).c_str()
			                            : "?");
		}
	}
}

} // namespace

// The options are written when the command line is parsed, so `options` must live at least until
// then.
void add_top_options(CLI::App& command, top_options* options) {
	command.add_flag("--once", options->once,
	                 "One refresh (two looks a second apart), then exit");
	command.add_flag("--json", options->json,
	                 "One JSON object a refresh, a line each (see "
	                 "docs/schemas/top.schema.json)");
	command
	    .add_option("--interval", options->interval,
	                "Seconds between refreshes (default 1)")
	    ->check(finite_number())
	    ->check(CLI::Range(0.1, 3600.0));
}

// Prints nothing for the first look, as rates need two; the first output comes one interval later.
// It then runs until a signal, --once or an error, and a signal ends it with kExitOK.
int run_top(const top_options& options, SignalWatcher& signals) {
	status_t status = use_media_server();
	if (status != B_OK) {
		fprintf(stderr, "velmor-run: top: no media server: %s\n",
		        strerror_kit(status));
		return kExitFailure;
	}
	// Clearing the screen makes sense only on a terminal; in a pipe or a file the refreshes follow
	// one another.
	const bool redraw = !options.once && !options.json && isatty(STDOUT_FILENO);
	std::string error;
	look before;
	if (take_look(&before, &error) != B_OK) {
		fprintf(stderr, "velmor-run: top: %s\n", error.c_str());
		return kExitFailure;
	}
	for (;;) {
		// Counted from the earlier look and not from the end of printing: with an interval of 1 s
		// and 0.2 s spent on printing, the wait is 0.8 s.
		const bigtime_t due = before.when + bigtime_t(options.interval * 1e6);
		while (system_time() < due) {
			if (signals.Signal() != 0)
				return kExitOK;
			snooze(std::min(kSignalLook, due - system_time()));
		}
		look now;
		if (take_look(&now, &error) != B_OK) {
			fprintf(stderr, "velmor-run: top: %s\n", error.c_str());
			return kExitFailure;
		}
		std::vector<node_figures> figures = compare(before, now);
		// The terminal codes that move the cursor to the top left and clear the screen.
		if (redraw)
			printf("\033[H\033[2J");
		if (options.json)
			printf("%s\n",
			       figures_json(now, double(now.when - before.when) / 1e6,
			                    figures)
			           .c_str());
		else
			print_figures(now, figures);
		// Output to a pipe is held back by stdio, so the flush makes each refresh arrive at once
		// and shows a failed write now, not at exit.
		if (fflush(stdout) != 0 || ferror(stdout)) {
			fprintf(stderr,
			        "velmor-run: top: cannot write to standard output\n");
			return kExitFile;
		}
		if (options.once || signals.Signal() != 0)
			return kExitOK;
		// The newer look becomes the earlier one, so each interval is measured once. `figures`
		// points into it but is not used after this.
		before = std::move(now);
	}
}
