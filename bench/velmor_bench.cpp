// velmor-bench: the figures of the Velmor node and of the kit's transport,
// measured through the real kit: graphs built through the roster, every node
// on its own control thread, buffers sent through ports. It prints one
// table (see BenchReport.h) and, with --json FILE, writes the same figures.
//
// The main thread runs every section in turn: it builds a graph, streams it,
// reads the figures once the stream is over, and tears the graph down. What
// the nodes print on standard output is collected apart and summed up in the
// table (lines that differ only in their numbers, with '#' for each number),
// so that the table stays readable; any line other than the node's
// connection messages is reported as a problem.
//
// Usage: velmor-bench [--quick | --smoke] [--json FILE] [--only SECTIONS]
//                     [--addon PATH]
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "BenchGraph.h"
#include "BenchNodes.h"
#include "BenchReport.h"
#include "Floors.h"
#include "KitStats.h"
#include "MediaRoster.h"
#include "PeerComparison.h"

#ifndef VELMOR_ADDON_PATH
#define VELMOR_ADDON_PATH "libvelmor.so"
#endif
#ifndef VELMOR_RUN_PATH
#define VELMOR_RUN_PATH "velmor-run"
#endif
#ifndef VELMOR_BENCH_BUILD_TYPE
#define VELMOR_BENCH_BUILD_TYPE "unknown"
#endif

namespace {

// How many of everything each kind of run uses.
struct run_plan {
	const char* name;
	std::vector<int32_t> outputs;
	std::vector<size_t> sizes;
	// Offline: buffers per point after the warm-up, by size.
	int32_t offline_buffers;
	int32_t offline_large_buffers;
	// Rounds the offline points and their floors are measured in.
	int32_t offline_rounds;
	int32_t warmup;
	// Hand-off floors: buffers per reader are this divided by the readers,
	// but at least floor_min_rounds.
	int32_t floor_items;
	int32_t floor_min_rounds;
	double memcpy_min_time;
	std::vector<int32_t> realtime_outputs;
	int32_t realtime_buffers;
	int32_t realtime_warmup;
	int32_t wake_rounds;
	int32_t allocation_outputs;
	int32_t allocation_buffers;
	int32_t scale_nodes;
	int32_t scale_outputs;
	int32_t scale_stream_buffers;
	// The curve: outputs, and buffer-outputs per point.
	std::vector<int32_t> curve_outputs;
	int32_t curve_buffer_outputs;
	int32_t curve_min_buffers;
	// Whole programs against GStreamer.
	std::vector<int32_t> peer_outputs;
	std::vector<int32_t> peer_cores;
	int32_t peer_buffers;
	int32_t peer_runs;
	double peer_realtime_seconds;
	// Whole programs at other buffer sizes than 4 KiB: this many outputs,
	// with as many buffers as at 4 KiB for the small size and an eighth of
	// them for the large one.
	int32_t peer_sized_outputs = 8;
	std::vector<int32_t> peer_sizes = {256, 65536};
};

const run_plan kFullPlan = {
    "full",
    {1, 2, 8, 32, 64},
    {256, 4096, 65536},
    100000,
    20000,
    5,
    2000,
    200000,
    2000,
    0.1,
    {1, 8, 32},
    2000,
    20,
    400,
    8,
    20000,
    500,
    64,
    2000,
    {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
     13, 14, 15, 16, 20, 24, 28, 32, 40, 48, 56, 64},
    160000,
    2000,
    {1, 2, 8, 32, 64},
    {2, 0},
    28125,
    3,
    5,
};

const run_plan kQuickPlan = {
    "quick",
    {1, 2, 8, 32, 64},
    {256, 4096, 65536},
    10000,
    2000,
    3,
    500,
    40000,
    500,
    0.02,
    {1, 8, 32},
    400,
    20,
    100,
    8,
    5000,
    500,
    64,
    500,
    {1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 32, 48, 64},
    32000,
    500,
    {1, 2, 8, 32},
    {2, 0},
    28125,
    1,
    2,
};

const run_plan kSmokePlan = {
    "smoke",   {1, 2}, {256, 4096}, 400,    200,  1,  50,  400, 100, 0.001,
    {2},       30,     5,           10,     2,      400, 10,  4,   50,
    {1, 2, 3}, 400,    100,         {1, 2}, {2, 0}, 200, 1,   0,
};

constexpr bigtime_t kRealTimePeriod = 5000;
constexpr bigtime_t kRealTimeLead = 10000;
constexpr size_t kRealTimeSize = 4096;
constexpr int64_t kWakeGapUs = 5000;
// The hand-off floors are for buffers of this size: their readers have as
// many buffers as a sink of such buffers hands the node, and (d) copies
// this much of each.
constexpr size_t kFloorCopyBytes = 4096;

// The node's own lines that come with connecting and the first buffer to an
// output; any other line means something went wrong.
const char* const kExpectedNodeLines[] = {
    "Velmor::Connect",
    "Velmor::Disconnect",
    "Invalid buffergroup - allocating new buffers",
};

// The lines of a real-time buffer that came too late.
const char* const kLoadedMachineNodeLines[] = {
    "Received buffer # usecs late from bench source",
    "Late notice received. Buffer was # usecs late",
};

struct options {
	const run_plan* plan = &kFullPlan;
	// The plan, with --outputs and --sizes applied.
	run_plan chosen;
	std::string json;
	std::set<std::string> only;
	std::string addon = VELMOR_ADDON_PATH;
	std::string velmorRun = VELMOR_RUN_PATH;
	std::vector<int32_t> outputs;
	std::vector<size_t> sizes;
};

void usage(FILE* out) {
	fprintf(
	    out,
	    "usage: velmor-bench [--quick | --smoke] [--json FILE] "
	    "[--only SECTIONS] [--addon PATH]\n"
	    "  --quick          fewer buffers everywhere (about a tenth)\n"
	    "  --smoke          a few buffers of each kind, to see that it runs\n"
	    "  --json FILE      also write the figures to FILE as JSON\n"
	    "  --only SECTIONS  comma-separated: offline, curve, realtime, "
	    "allocations, scale, peer\n"
	    "  --outputs LIST   comma-separated output counts for the offline "
	    "points\n"
	    "  --sizes LIST     comma-separated buffer sizes in bytes for the "
	    "offline points\n"
	    "  --addon PATH     the Velmor add-on to load (default: the one "
	    "built with this program)\n");
}

bool parse_options(int argc, char** argv, options* out) {
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		auto value = [&](std::string* into) {
			if (i + 1 >= argc) {
				fprintf(stderr, "velmor-bench: %s needs a value\n",
				        arg.c_str());
				return false;
			}
			*into = argv[++i];
			return true;
		};
		if (arg == "--quick") {
			out->plan = &kQuickPlan;
		} else if (arg == "--smoke") {
			out->plan = &kSmokePlan;
		} else if (arg == "--json") {
			if (!value(&out->json))
				return false;
		} else if (arg == "--addon") {
			if (!value(&out->addon))
				return false;
		} else if (arg == "--only") {
			std::string list;
			if (!value(&list))
				return false;
			std::stringstream stream(list);
			std::string item;
			while (std::getline(stream, item, ',')) {
				if (item != "offline" && item != "realtime" &&
				    item != "allocations" && item != "scale" &&
				    item != "curve" && item != "peer") {
					fprintf(stderr, "velmor-bench: no section '%s'\n",
					        item.c_str());
					return false;
				}
				out->only.insert(item);
			}
		} else if (arg == "--outputs" || arg == "--sizes") {
			std::string list;
			if (!value(&list))
				return false;
			std::stringstream stream(list);
			std::string item;
			while (std::getline(stream, item, ',')) {
				char* end = nullptr;
				long long number = strtoll(item.c_str(), &end, 10);
				const long long limit = arg == "--outputs" ? 500 : 1 << 24;
				if (end == item.c_str() || *end != '\0' || number < 1 ||
				    number > limit) {
					fprintf(stderr, "velmor-bench: %s: bad value '%s'\n",
					        arg.c_str(), item.c_str());
					return false;
				}
				if (arg == "--outputs")
					out->outputs.push_back(int32_t(number));
				else
					out->sizes.push_back(size_t(number));
			}
		} else if (arg == "--help" || arg == "-h") {
			usage(stdout);
			exit(0);
		} else {
			fprintf(stderr, "velmor-bench: unknown argument '%s'\n",
			        arg.c_str());
			usage(stderr);
			return false;
		}
	}
	out->chosen = *out->plan;
	if (!out->outputs.empty())
		out->chosen.outputs = out->outputs;
	if (!out->sizes.empty())
		out->chosen.sizes = out->sizes;
	return true;
}

bool wanted(const options& opts, const char* section) {
	return opts.only.empty() || opts.only.count(section) > 0;
}

void progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void progress(const char* format, ...) {
	va_list arguments;
	va_start(arguments, format);
	fprintf(stderr, "velmor-bench: ");
	vfprintf(stderr, format, arguments);
	fprintf(stderr, "\n");
	va_end(arguments);
}

// Resident memory, from /proc/self/status: the current size, and the peak
// since the last reset_peak_rss().
int64_t status_kb(const char* field) {
	FILE* file = fopen("/proc/self/status", "r");
	if (file == nullptr)
		return 0;
	char line[256];
	int64_t value = 0;
	const size_t length = strlen(field);
	while (fgets(line, sizeof(line), file) != nullptr) {
		if (strncmp(line, field, length) == 0) {
			value = strtoll(line + length, nullptr, 10);
			break;
		}
	}
	fclose(file);
	return value;
}

int64_t rss_kb() {
	return status_kb("VmRSS:");
}

int64_t peak_rss_kb() {
	return status_kb("VmHWM:");
}

void reset_peak_rss() {
	FILE* file = fopen("/proc/self/clear_refs", "w");
	if (file == nullptr)
		return;
	fputs("5", file);
	fclose(file);
}

double ms_since(int64_t startNs) {
	return double(bench_now_ns() - startNs) / 1e6;
}

// A fresh node from the add-on, or NULL with the reason among the report's
// problems.
BMediaNode* instantiate_node(bench_addon* addon, bench_report* report) {
	status_t status;
	BMediaNode* node = addon->Instantiate(&status);
	if (node == NULL)
		report->problems.push_back(std::string("no node from the add-on: ") +
		                           strerror_kit(status));
	return node;
}

// Every buffer must be back in its group between graphs.
void check_buffers_back(bench_report* report, const std::string& where) {
	const int32 held = kit_held_buffer_count();
	if (held != 0) {
		report->problems.push_back(where + ": " + std::to_string(held) +
		                           " buffers still held after the teardown");
	}
}

// #pragma mark - offline

// One offline point: the graph built, `measured` buffers (after the plan's
// warm-up) streamed and timed, and torn down. False when it could not be
// built at all.
bool measure_offline_point(const run_plan& plan, bench_addon* addon,
                           size_t size, int32_t outputs, int32_t measured,
                           bench_report* report, offline_point* point) {
	const int32_t count = plan.warmup + measured;
	progress("offline, %zu bytes, %d outputs, %d buffers", size, outputs,
	         count);
	point->size = size;
	point->outputs = outputs;
	point->buffers = measured;

	BMediaNode* node = instantiate_node(addon, report);
	if (node == NULL)
		return false;
	// The record outlives the graph, whose nodes use it.
	stream_record record(count, size, outputs);
	bench_graph graph;
	std::string error;
	if (graph.Build(node, size, offline_source_buffers(size), outputs,
	                BMediaNode::B_OFFLINE, &error) != B_OK) {
		report->problems.push_back("offline graph: " + error);
		return false;
	}
	const int64_t timeout = 60000000 + int64_t(count) * outputs * 20;
	point->complete = graph.Stream(&record, 0, 0, false, timeout);

	int64_t last = 0;
	for (BenchSink* sink : graph.Sinks()) {
		last = std::max(last, sink->LastArrivalNs());
		point->errors += sink->CountErrors();
		if (sink->CountReceived() != count)
			point->complete = false;
	}
	const int64_t elapsed = last - record.SendNs(plan.warmup);
	point->seconds = double(elapsed) / 1e9;
	if (elapsed > 0) {
		point->buffers_per_second = measured / point->seconds;
		point->bytes_per_second =
		    point->buffers_per_second * double(outputs) * double(size);
		point->ns_per_output = double(elapsed) / (double(measured) * outputs);
	}
	if (!point->complete || point->errors != 0) {
		report->problems.push_back(
		    "offline " + std::to_string(size) + " B x " +
		    std::to_string(outputs) + ": " +
		    (point->complete ? "" : "the stream did not complete; ") +
		    std::to_string(point->errors) + " buffers out of order or wrong");
	}
	graph.TearDown();
	check_buffers_back(report, "offline");
	return true;
}

// The offline points and their hand-off floors are measured in rounds, each
// round every floor and then every point with a share of the buffers, and
// each figure is the median of its rounds: on a shared or virtual machine
// one measurement depends on where its threads happened to land, and the
// floors and the node measured side by side, again and again, are compared
// under the same conditions.
void run_offline(const options& opts, bench_addon* addon,
                 bench_report* report) {
	const run_plan& plan = opts.chosen;
	const int32_t rounds = std::max(plan.offline_rounds, 1);

	progress("memcpy floors");
	std::vector<memcpy_case> copies;
	for (size_t size : plan.sizes) {
		for (int32_t outputs : plan.outputs)
			copies.push_back(memcpy_case{size, outputs});
	}
	measure_memcpy(&copies, plan.memcpy_min_time);

	const size_t floorCount = plan.outputs.size();
	std::vector<std::vector<double>> plain(floorCount), port(floorCount),
	    copied(floorCount);
	const size_t pointCount = plan.sizes.size() * plan.outputs.size();
	std::vector<std::vector<offline_point>> samples(pointCount);
	for (int32_t round = 0; round < rounds; round++) {
		for (size_t f = 0; f < floorCount; f++) {
			const int32_t outputs = plan.outputs[f];
			const int32_t items =
			    std::max(plan.floor_min_rounds, plan.floor_items / outputs);
			const int32_t depth = bench_sink_group_buffers(kFloorCopyBytes);
			progress("hand-off floors, %d readers, round %d of %d", outputs,
			         round + 1, rounds);
			plain[f].push_back(
			    measure_plain_handoff(outputs, std::max(items / rounds, 1),
			                          depth));
			const double kit =
			    measure_port_handoff(outputs, std::max(items / rounds, 1),
			                         depth);
			if (kit < 0)
				report->problems.push_back("the kit port floor lost buffers");
			else
				port[f].push_back(kit);
			const double copy = measure_plain_handoff(
			    outputs, std::max(items / rounds, 1), depth, kFloorCopyBytes);
			if (copy < 0)
				report->problems.push_back(
				    "the plain hand-off with copies handed a reader a buffer "
				    "it did not expect");
			else
				copied[f].push_back(copy);
		}
		size_t index = 0;
		for (size_t size : plan.sizes) {
			for (int32_t outputs : plan.outputs) {
				const int32_t measured =
				    size >= 65536 ? plan.offline_large_buffers
				                  : plan.offline_buffers;
				offline_point point;
				if (!measure_offline_point(plan, addon, size, outputs,
				                           std::max(measured / rounds, 1),
				                           report, &point))
					return;
				samples[index++].push_back(point);
			}
		}
	}

	for (size_t f = 0; f < floorCount; f++) {
		handoff_floor floor;
		floor.readers = plan.outputs[f];
		floor.depth = bench_sink_group_buffers(kFloorCopyBytes);
		floor.rounds = rounds;
		floor.plain_ns = median(plain[f]);
		floor.port_ns = port[f].empty() ? -1 : median(port[f]);
		floor.copy_bytes = kFloorCopyBytes;
		floor.copy_ns = copied[f].empty() ? -1 : median(copied[f]);
		report->floors.push_back(floor);
	}
	size_t index = 0;
	for (size_t size : plan.sizes) {
		for (size_t f = 0; f < floorCount; f++) {
			std::vector<offline_point>& runs = samples[index++];
			// The round of median time stands for the point; its buffers are
			// the whole point's.
			std::sort(runs.begin(), runs.end(),
			          [](const offline_point& a, const offline_point& b) {
				          return a.ns_per_output < b.ns_per_output;
			          });
			offline_point point = runs[runs.size() / 2];
			std::vector<double> ns;
			for (const offline_point& run : runs)
				ns.push_back(run.ns_per_output);
			point.ns_per_output = median(ns);
			point.rounds = int32_t(runs.size());
			point.buffers = 0;
			for (const offline_point& run : runs) {
				point.buffers += run.buffers;
				point.complete = point.complete && run.complete;
				point.errors = std::max(point.errors, run.errors);
			}
			if (point.ns_per_output > 0) {
				point.buffers_per_second =
				    1e9 / (point.ns_per_output * point.outputs);
				point.bytes_per_second = point.buffers_per_second *
				                         double(point.outputs) *
				                         double(point.size);
			}
			for (const memcpy_case& c : copies) {
				if (c.size == size && c.destinations == point.outputs)
					point.memcpy_ns = c.ns_per_copy;
			}
			point.plain_ns = report->floors[f].plain_ns;
			point.port_ns = report->floors[f].port_ns;
			report->offline.push_back(point);
		}
	}
}

// #pragma mark - the curve

double process_cpu_s() {
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return double(usage.ru_utime.tv_sec) +
	       double(usage.ru_utime.tv_usec) / 1e6 +
	       double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

// The offline graph of 4 KiB buffers for N = 1 ... 64 outputs, on two
// processors and on all of them: wall and processor time per buffer per
// output, so that a jump where the threads outnumber the processors shows.
// Every graph's threads are made while the benchmark's thread is held to
// the processors of the point, and inherit that.
void run_curve(const options& opts, bench_addon* addon, bench_report* report) {
	const run_plan& plan = opts.chosen;
	const size_t size = 4096;
	for (int32_t cores : plan.peer_cores) {
		if (cores > allowed_processors())
			continue;
		const int32_t used = cores > 0 ? cores : allowed_processors();
		for (int32_t outputs : plan.curve_outputs) {
			const int32_t count = std::max(plan.curve_min_buffers,
			                               plan.curve_buffer_outputs / outputs);
			progress("curve, %d cores, %d outputs, %d buffers", used, outputs,
			         count);
			curve_point point;
			point.cores = used;
			point.outputs = outputs;
			point.buffers = count;

			BMediaNode* node = instantiate_node(addon, report);
			if (node == NULL)
				return;
			use_processors(cores);
			stream_record record(count, size, outputs);
			bench_graph graph;
			std::string error;
			if (graph.Build(node, size, offline_source_buffers(size), outputs,
			                BMediaNode::B_OFFLINE, &error) != B_OK) {
				use_processors(0);
				report->problems.push_back("curve graph: " + error);
				return;
			}
			const double cpuBefore = process_cpu_s();
			const int64_t start = bench_now_ns();
			point.complete = graph.Stream(
			    &record, 0, 0, false, 60000000 + int64_t(count) * outputs * 20);
			const int64_t wall = bench_now_ns() - start;
			const double cpu = process_cpu_s() - cpuBefore;
			for (BenchSink* sink : graph.Sinks()) {
				if (sink->CountReceived() != count || sink->CountErrors() != 0)
					point.complete = false;
			}
			const double outputsBuffers = double(count) * outputs;
			point.wall_ns = double(wall) / outputsBuffers;
			point.cpu_ns = cpu * 1e9 / outputsBuffers;
			graph.TearDown();
			use_processors(0);
			if (!point.complete) {
				report->problems.push_back(
				    "curve, " + std::to_string(used) + " cores, " +
				    std::to_string(outputs) +
				    " outputs: the stream did not complete");
			}
			check_buffers_back(report, "curve");
			report->curve.push_back(point);
		}
	}
}

// #pragma mark - whole programs against GStreamer

// Notes each program of a point that failed.
void add_peer_problems(const peer_point& point, const peer_programs& programs,
                       bench_report* report) {
	const std::string where = std::to_string(point.outputs) + " outputs of " +
	                          std::to_string(point.bytes) + " B on " +
	                          std::to_string(point.cores) + " cores";
	if (!point.velmor.ok)
		report->problems.push_back("velmor-run failed with " + where);
	if (!programs.gst_launch.empty() && point.bytes == 4096 &&
	    !point.gstreamer.ok)
		report->problems.push_back("gst-launch-1.0 failed with " + where);
	if (!programs.fair_peer.empty() && (!point.fair.ok || !point.fair_copy.ok))
		report->problems.push_back("velmor-gst-peer failed with " + where);
}

void run_peer(const options& opts, bench_report* report) {
	const run_plan& plan = opts.chosen;
	peer_programs programs;
	programs.velmor_run = opts.velmorRun;
	programs.gst_launch = find_gstreamer();
	programs.fair_peer = find_fair_peer();
	report->gstreamer = programs.gst_launch;
	report->fair_peer = programs.fair_peer;
	if (programs.gst_launch.empty()) {
		progress("no gst-launch-1.0 with audiotestsrc, tee, queue and "
		         "fakesink (scripts/setup.sh --bench installs GStreamer)");
	}
	if (programs.fair_peer.empty()) {
		progress("no velmor-gst-peer (built where GStreamer's development "
		         "files are; scripts/setup.sh --bench installs them)");
	}
	for (int32_t cores : plan.peer_cores) {
		if (cores > allowed_processors())
			continue;
		const int32_t used = cores > 0 ? cores : allowed_processors();
		for (int32_t outputs : plan.peer_outputs) {
			progress("whole programs, %d cores, %d outputs, %d buffers, %d "
			         "runs of each",
			         used, outputs, plan.peer_buffers, plan.peer_runs);
			peer_point point = compare_offline(programs, cores, outputs,
			                                   plan.peer_buffers, 4096,
			                                   plan.peer_runs);
			add_peer_problems(point, programs, report);
			report->peer.push_back(point);
		}
		for (int32_t bytes : plan.peer_sizes) {
			const int32_t buffers =
			    bytes > 4096 ? std::max(10, plan.peer_buffers / 8)
			                 : plan.peer_buffers;
			progress("whole programs, %d cores, %d outputs of %d B, %d "
			         "buffers, %d runs of each",
			         used, plan.peer_sized_outputs, bytes, buffers,
			         plan.peer_runs);
			peer_point point =
			    compare_offline(programs, cores, plan.peer_sized_outputs,
			                    buffers, bytes, plan.peer_runs);
			add_peer_problems(point, programs, report);
			report->peer.push_back(point);
		}
	}
	// GStreamer's column of the offline table: gst-launch-1.0's wall time
	// per buffer per output, on all processors.
	for (offline_point& offline : report->offline) {
		for (const peer_point& peer : report->peer) {
			if (offline.size == 4096 && peer.bytes == 4096 &&
			    peer.outputs == offline.outputs &&
			    peer.cores == allowed_processors() && peer.gstreamer.ok) {
				offline.gstreamer_ns = peer.gstreamer.wall_s * 1e9 /
				                       (double(peer.buffers) * peer.outputs);
			}
		}
	}

	if (plan.peer_realtime_seconds > 0) {
		const int32_t outputs = 3;
		progress("whole programs in real time, %d outputs, %.1f s of sound",
		         outputs, plan.peer_realtime_seconds);
		realtime_peer_point point =
		    compare_realtime(programs, outputs, plan.peer_realtime_seconds);
		if (!point.ok)
			report->problems.push_back(
			    "the real-time whole-program run failed");
		report->realtime_peer.push_back(point);
	}
}

// #pragma mark - real time

// Real time, through the add-on: the time from the source's send to each
// sink, and to the last sink, beside the latency the node declares; then
// the node's own processing, from a Velmor compiled into the benchmark (the
// add-on's node cannot be timed from inside), beside N wake-ups of idle
// threads measured just before.
void run_realtime(const options& opts, bench_addon* addon,
                  bench_report* report) {
	const run_plan& plan = opts.chosen;
	for (int32_t outputs : plan.realtime_outputs) {
		progress("idle wake-ups, %d readers, %d rounds", outputs,
		         plan.wake_rounds);
		wake_samples wakes =
		    measure_wakeups(outputs, plan.wake_rounds, kWakeGapUs);

		const int32_t count = plan.realtime_buffers;
		progress("real time through the add-on, %d outputs, %d buffers "
		         "(%.1f s)",
		         outputs, count, count * kRealTimePeriod / 1e6);
		realtime_point point;
		point.outputs = outputs;
		point.buffers = count - plan.realtime_warmup;
		point.wake_writer = summarize_ns(wakes.writer);
		point.wake_reader = summarize_ns(wakes.reader);

		BMediaNode* node = instantiate_node(addon, report);
		if (node == NULL)
			return;
		{
			stream_record record(count, kRealTimeSize, outputs);
			bench_graph graph;
			std::string error;
			if (graph.Build(node, kRealTimeSize, 8, outputs,
			                BMediaNode::B_INCREASE_LATENCY, &error) != B_OK) {
				report->problems.push_back("real-time graph: " + error);
				return;
			}
			bigtime_t declared = 0;
			BMediaRoster::Roster()->GetLatencyFor(graph.Node()->Node(),
			                                      &declared);
			point.declared_latency_us = declared;
			const bool done =
			    graph.Stream(&record, kRealTimePeriod, kRealTimeLead, true,
			                 count * kRealTimePeriod + 5000000);

			std::vector<int64_t> delivery;
			std::vector<int64_t> last(count, 0);
			std::string lostNumbers;
			for (BenchSink* sink : graph.Sinks()) {
				const std::vector<int64_t>& latencies = sink->Latencies();
				for (int32_t i = 0; i < int32_t(latencies.size()); i++) {
					if (latencies[i] < 0) {
						last[i] = -1;
						if (point.lost++ < 8) {
							lostNumbers += ' ';
							lostNumbers += std::to_string(i);
						}
					} else if (i >= plan.realtime_warmup) {
						delivery.push_back(latencies[i]);
						if (last[i] >= 0)
							last[i] = std::max(last[i], latencies[i]);
					}
				}
				point.errors += sink->CountErrors();
			}
			std::vector<int64_t> lastDelivery;
			for (int32_t i = plan.realtime_warmup; i < count; i++) {
				if (last[i] > 0)
					lastDelivery.push_back(last[i]);
			}
			point.delivery = summarize_ns(delivery);
			point.delivery_last = summarize_ns(lastDelivery);
			point.late_notices = graph.Source()->CountLateNotices();
			if (!done || point.lost > 0 || point.errors > 0) {
				report->problems.push_back(
				    "real time x " + std::to_string(outputs) + ": " +
				    std::to_string(point.lost) + " buffers lost (numbers" +
				    lostNumbers + "; " + std::to_string(point.late_notices) +
				    " late notices), " + std::to_string(point.errors) +
				    " wrong");
			}
			graph.TearDown();
			check_buffers_back(report, "real time");
		}

		// The node's own processing.
		const int32_t timedCount =
		    std::max(plan.realtime_warmup + 10, count / 2);
		progress("real time, timed node, %d outputs, %d buffers", outputs,
		         timedCount);
		TimedVelmor* timed = new TimedVelmor;
		timed->StartTiming(timedCount);
		{
			stream_record record(timedCount, kRealTimeSize, outputs);
			bench_graph graph;
			std::string error;
			if (graph.Build(timed, kRealTimeSize, 8, outputs,
			                BMediaNode::B_INCREASE_LATENCY, &error) != B_OK) {
				report->problems.push_back("real-time graph: " + error);
				return;
			}
			if (!graph.Stream(&record, kRealTimePeriod, kRealTimeLead, true,
			                  timedCount * kRealTimePeriod + 5000000))
				report->problems.push_back("real time, timed node x " +
				                           std::to_string(outputs) +
				                           ": the stream did not complete");
			std::vector<int64_t> times = timed->Times();
			if (int32_t(times.size()) > plan.realtime_warmup)
				times.erase(times.begin(),
				            times.begin() + plan.realtime_warmup);
			point.node = summarize_ns(times);
			graph.TearDown();
			check_buffers_back(report, "real time");
		}
		report->realtime.push_back(point);
	}
}

// #pragma mark - allocations

void run_allocations(const options& opts, bench_addon* addon,
                     bench_report* report) {
	const run_plan& plan = opts.chosen;
	const int32_t outputs = plan.allocation_outputs;

	struct mode_case {
		const char* name;
		bool offline;
		int32_t count;
		int32_t from;
		int32_t to;
	};
	const int32_t realtimeCount = plan.realtime_buffers / 2;
	const mode_case cases[] = {
	    {"offline", true, plan.allocation_buffers, plan.warmup,
	     plan.allocation_buffers - 10},
	    {"real time", false, realtimeCount, plan.realtime_warmup,
	     realtimeCount - 2},
	};
	for (const mode_case& c : cases) {
		progress("allocations, %s, %d outputs, %d buffers", c.name, outputs,
		         c.count);
		allocation_point point;
		point.mode = c.name;
		point.outputs = outputs;
		point.buffers = c.to - c.from;
		point.counted = bench_counts_allocations();

		BMediaNode* node = instantiate_node(addon, report);
		if (node == NULL)
			return;
		stream_record record(c.count, kRealTimeSize, outputs);
		bench_graph graph;
		std::string error;
		if (graph.Build(node, kRealTimeSize, 8, outputs,
		                c.offline ? BMediaNode::B_OFFLINE
		                          : BMediaNode::B_INCREASE_LATENCY,
		                &error) != B_OK) {
			report->problems.push_back("allocation graph: " + error);
			return;
		}
		record.SetAllocationWindow(c.from, c.to);
		const bool done =
		    c.offline
		        ? graph.Stream(&record, 0, 0, false, 120000000)
		        : graph.Stream(&record, kRealTimePeriod, kRealTimeLead, false,
		                       c.count * kRealTimePeriod + 5000000);
		if (!done)
			report->problems.push_back(std::string("allocations, ") + c.name +
			                           ": the stream did not complete");
		point.allocations =
		    record.AllocationsAt(c.to) - record.AllocationsAt(c.from);
		graph.TearDown();
		check_buffers_back(report, "allocations");
		report->allocations.push_back(point);
	}
}

// #pragma mark - scale

void run_scale(const options& opts, bench_addon* addon, bench_report* report) {
	const run_plan& plan = opts.chosen;
	BMediaRoster* roster = BMediaRoster::Roster();

	{
		const int32_t count = plan.scale_nodes;
		progress("scale, %d nodes", count);
		scale_point point;
		point.what = std::to_string(count) + " Velmor nodes in a chain";
		point.nodes = count;
		reset_peak_rss();
		point.rss_before_kb = rss_kb();

		int64_t start = bench_now_ns();
		std::vector<BMediaNode*> nodes;
		for (int32_t i = 0; i < count; i++) {
			status_t status;
			BMediaNode* node = addon->Instantiate(&status);
			if (node == NULL) {
				report->problems.push_back("scale: node " + std::to_string(i) +
				                           ": " + strerror_kit(status));
				break;
			}
			nodes.push_back(node);
		}
		point.phases.emplace_back("instantiate", ms_since(start));

		start = bench_now_ns();
		std::vector<BMediaNode*> registered;
		for (BMediaNode* node : nodes) {
			if (roster->RegisterNode(node) != B_OK) {
				node->Release();
				report->problems.push_back("scale: a node did not register");
				continue;
			}
			registered.push_back(node);
		}
		BenchSource* source = new BenchSource("scale source", 256, 2);
		BenchSink* sink = new BenchSink("scale sink");
		roster->RegisterNode(source);
		roster->RegisterNode(sink);
		point.phases.emplace_back("register", ms_since(start));

		// source -> node 0 -> node 1 -> ... -> sink
		start = bench_now_ns();
		std::vector<std::pair<media_output, media_input>> links;
		media_node upstream = source->Node();
		std::vector<media_node> chain;
		for (BMediaNode* node : registered)
			chain.push_back(node->Node());
		chain.push_back(sink->Node());
		for (const media_node& downstream : chain) {
			media_output output;
			media_input input;
			status_t status =
			    bench_connect(upstream, downstream, &output, &input);
			if (status != B_OK) {
				report->problems.push_back(std::string("scale: connecting: ") +
				                           strerror_kit(status));
				break;
			}
			links.emplace_back(output, input);
			upstream = downstream;
		}
		point.phases.emplace_back("connect", ms_since(start));
		point.rss_peak_kb = peak_rss_kb();

		start = bench_now_ns();
		for (const auto& link : links) {
			roster->Disconnect(link.first.node.node, link.first.source,
			                   link.second.node.node, link.second.destination);
		}
		for (BMediaNode* node : registered)
			roster->ReleaseNode(node->Node());
		roster->ReleaseNode(source->Node());
		roster->ReleaseNode(sink->Node());
		point.phases.emplace_back("release", ms_since(start));
		point.rss_peak_kb = std::max(point.rss_peak_kb, peak_rss_kb());
		point.rss_after_kb = rss_kb();
		if (kit_node_count() != 0 || kit_thread_count() != 0) {
			report->problems.push_back(
			    "scale: " + std::to_string(kit_node_count()) + " nodes and " +
			    std::to_string(kit_thread_count()) +
			    " control threads left after the release");
		}
		report->scale.push_back(point);
	}

	{
		const int32_t outputs = plan.scale_outputs;
		const int32_t count = plan.scale_stream_buffers;
		progress("scale, a %d-output stream", outputs);
		scale_point point;
		point.what = "a " + std::to_string(outputs) + "-output stream (4 KiB)";
		point.nodes = outputs + 2;
		reset_peak_rss();
		point.rss_before_kb = rss_kb();

		BMediaNode* node = instantiate_node(addon, report);
		if (node == NULL)
			return;
		stream_record record(count, 4096, outputs);
		int64_t start = bench_now_ns();
		bench_graph graph;
		std::string error;
		if (graph.Build(node, 4096, offline_source_buffers(4096), outputs,
		                BMediaNode::B_OFFLINE, &error) != B_OK) {
			report->problems.push_back("scale graph: " + error);
			return;
		}
		point.phases.emplace_back("build", ms_since(start));

		start = bench_now_ns();
		if (!graph.Stream(&record, 0, 0, false, 120000000))
			report->problems.push_back("scale: the stream did not complete");
		point.phases.emplace_back(std::to_string(count) + " buffers",
		                          ms_since(start));
		point.rss_peak_kb = peak_rss_kb();

		start = bench_now_ns();
		graph.TearDown();
		point.phases.emplace_back("release", ms_since(start));
		point.rss_peak_kb = std::max(point.rss_peak_kb, peak_rss_kb());
		point.rss_after_kb = rss_kb();
		check_buffers_back(report, "scale");
		report->scale.push_back(point);
	}
}

// #pragma mark - the nodes' own lines

// The nodes print their diagnostics on standard output; while the benchmark
// runs, that goes to a file of its own, and the table to the real one.
struct stdout_split {
	FILE* table = nullptr;
	FILE* collected = nullptr;

	bool Begin() {
		fflush(stdout);
		int tableFd = dup(STDOUT_FILENO);
		collected = tmpfile();
		if (tableFd < 0 || collected == nullptr)
			return false;
		table = fdopen(tableFd, "w");
		return table != nullptr && dup2(fileno(collected), STDOUT_FILENO) >= 0;
	}

	// `plan`: the run's plan, which decides which lines are faults.
	void Summarize(bench_report* report, const run_plan* plan) {
		fflush(stdout);
		std::map<std::string, int64_t> counts;
		rewind(collected);
		char line[1024];
		while (fgets(line, sizeof(line), collected) != nullptr) {
			size_t length = strlen(line);
			while (length > 0 &&
			       (line[length - 1] == '\n' || line[length - 1] == '\r'))
				line[--length] = '\0';
			// Lines that differ only in their numbers count as one.
			std::string text;
			for (size_t i = 0; i < length; i++) {
				if (isdigit(static_cast<unsigned char>(line[i]))) {
					if (text.empty() || text.back() != '#')
						text += '#';
				} else {
					text += line[i];
				}
			}
			counts[text]++;
		}
		for (const auto& entry : counts) {
			report->node_lines.push_back(entry);
			bool expected = false;
			for (const char* known : kExpectedNodeLines)
				expected = expected || entry.first == known;
			// A smoke run shares the machine with whatever else runs (the
			// whole test suite, under ctest): a real-time buffer it makes
			// late is the machine's doing, not a fault. A full run still
			// counts it.
			if (plan == &kSmokePlan) {
				for (const char* known : kLoadedMachineNodeLines)
					expected = expected || entry.first == known;
			}
			if (!expected) {
				report->problems.push_back(
				    "a node printed \"" + entry.first + "\" " +
				    std::to_string(entry.second) + " times");
			}
		}
	}
};

int32_t usable_cores() {
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return int32_t(sysconf(_SC_NPROCESSORS_ONLN));
	return CPU_COUNT(&set);
}

} // namespace

int main(int argc, char** argv) {
	options opts;
	if (!parse_options(argc, argv, &opts))
		return 2;

	bench_report report;
	report.cores = usable_cores();
	report.machine_cores = int32_t(sysconf(_SC_NPROCESSORS_ONLN));
	report.build_type = VELMOR_BENCH_BUILD_TYPE;
	report.mode = opts.chosen.name;
	if (report.build_type != "Release") {
		fprintf(stderr,
		        "velmor-bench: this is a %s build; figures are meant "
		        "for a Release build (scripts/bench.sh)\n",
		        report.build_type.c_str());
	}

	bench_addon addon;
	std::string error;
	if (addon.Load(opts.addon, &error) != B_OK) {
		fprintf(stderr, "velmor-bench: %s\n", error.c_str());
		return 1;
	}

	stdout_split split;
	if (!split.Begin()) {
		fprintf(stderr, "velmor-bench: cannot set standard output aside\n");
		return 1;
	}

	if (wanted(opts, "offline"))
		run_offline(opts, &addon, &report);
	if (wanted(opts, "curve"))
		run_curve(opts, &addon, &report);
	if (wanted(opts, "realtime"))
		run_realtime(opts, &addon, &report);
	if (wanted(opts, "allocations"))
		run_allocations(opts, &addon, &report);
	if (wanted(opts, "scale"))
		run_scale(opts, &addon, &report);
	// Last, with no graph of the benchmark's own alive: child processes.
	if (wanted(opts, "peer"))
		run_peer(opts, &report);

	split.Summarize(&report, opts.plan);
	print_report(split.table, report);
	if (!opts.json.empty() && !write_json(opts.json, report)) {
		fprintf(stderr, "velmor-bench: cannot write %s\n", opts.json.c_str());
		return 1;
	}
	return report.problems.empty() ? 0 : 1;
}
