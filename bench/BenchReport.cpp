// Printing the benchmark's table and writing its JSON; see BenchReport.h.
// The benchmark's main thread.
#include "BenchReport.h"

#include <algorithm>
#include <cmath>

namespace {

// The goals the figures are held against; see the README.
constexpr double kOfflineRatioGoal = 1.5;
// Most CPU time per buffer per output that 5, 6 or 8 outputs may take, as a multiple of the same
// figure at 4 outputs on the same processors.
constexpr double kNoJumpGoal = 1.5;
// Upper limit for Velmor's CPU time per second of sound divided by that of gst-launch; a ratio of
// exactly 1.5 still counts as met.
constexpr double kRealTimeCpuGoal = 1.5;
// These two pick the one offline point that is judged. find_offline() matches them exactly, so a
// run that doesn't measure 8 outputs of 4096 bytes prints no offline target line.
constexpr int32_t kOfflineGoalOutputs = 8;
constexpr size_t kOfflineGoalSize = 4096;
// Real-time points with another number of outputs are still listed among the targets, but without
// a verdict.
constexpr int32_t kRealTimeGoalOutputs = 8;

// Uses KiB just for whole multiples of 1024, so no size is rounded: 4096 gives "4 KiB", while 1536
// stays "1536 B".
std::string size_name(size_t size) {
	if (size >= 1024 && size % 1024 == 0)
		return std::to_string(size / 1024) + " KiB";
	return std::to_string(size) + " B";
}

// (a) plus (b): the cost of copying a buffer and handing it over with nothing else done. The
// table's n/(a+b) column and the JSON's ratio_to_memcpy_plus_plain both divide by it.
double floor_ns(const offline_point& point) {
	return point.memcpy_ns + point.plain_ns;
}

// A floor that is zero or negative, such as the -1 a failed hand-off measurement returns, gives 0,
// so no division by zero or negative ratio reaches the output.
double ratio(double value, double floor) {
	return floor > 0 ? value / floor : 0;
}

// Returns the first point that matches both values, or null when that combination was not
// measured. The pointer goes into report.offline, so it holds only while that vector is left
// unchanged.
const offline_point* find_offline(const bench_report& report, size_t size,
                                  int32_t outputs) {
	for (const offline_point& point : report.offline) {
		if (point.size == size && point.outputs == outputs)
			return &point;
	}
	return nullptr;
}

// Writes 25 characters: three numbers of 7, 7 and 8 places, each after a space. The real-time
// heading reserves the same width with a space and %-24s, so the two must change together.
void print_summary(FILE* out, const time_summary& summary) {
	fprintf(out, " %7.1f %7.1f %8.1f", summary.p50, summary.p99, summary.max);
}

// JSON output.

std::string json_string(const std::string& text) {
	// Starts with the opening quote and adds the closing one on return, so callers put the result
	// into the JSON without quotes of their own.
	std::string quoted = "\"";
	for (char c : text) {
		switch (c) {
		case '"':
			quoted += "\\\"";
			break;
		case '\\':
			quoted += "\\\\";
			break;
		case '\n':
			quoted += "\\n";
			break;
		case '\t':
			quoted += "\\t";
			break;
		default:
			// JSON forbids raw control characters inside strings. The cast matters where char is
			// signed: a UTF-8 byte such as 0xC3 would be negative there, count as below 0x20 and
			// be escaped wrongly. With it, such bytes pass through unchanged.
			if (static_cast<unsigned char>(c) < 0x20) {
				char escaped[8];
				snprintf(escaped, sizeof(escaped), "\\u%04x", c);
				quoted += escaped;
			} else {
				quoted += c;
			}
		}
	}
	return quoted + "\"";
}

std::string json_number(double value) {
	// JSON has no way to write infinity or NaN, and printf's "inf" or "nan" would make the whole
	// file unreadable to a parser.
	if (!std::isfinite(value))
		return "null";
	char text[64];
	// Six significant digits, with an exponent for large values: 1234567 becomes 1.23457e+06,
	// which is still a valid JSON number.
	snprintf(text, sizeof(text), "%.6g", value);
	return text;
}

// The times are already in µs, since summarize_ns() converts them; the _us in the keys relies on
// that. A count of 0 tells a reader that the zeros beside it were not measured.
std::string json_summary(const time_summary& summary) {
	return "{\"count\": " + std::to_string(summary.count) +
	       ", \"p50_us\": " + json_number(summary.p50) +
	       ", \"p99_us\": " + json_number(summary.p99) +
	       ", \"max_us\": " + json_number(summary.max) + "}";
}

} // namespace

// Takes nanoseconds and returns microseconds. The samples come by value because they are sorted
// here, which leaves the caller's order alone.
time_summary summarize_ns(std::vector<int64_t> samples) {
	time_summary summary;
	// Besides returning all zeros for no samples, this protects the code below: size() - 1 would
	// wrap around and back() would have no element to return.
	if (samples.empty())
		return summary;
	std::sort(samples.begin(), samples.end());
	// Nearest-rank percentile: it picks a real sample and never interpolates. With 10 samples,
	// 0.50 gives ceil(5) - 1 = index 4, the fifth smallest, and 0.99 gives ceil(9.9) - 1 = index
	// 9, the largest. It needs the sorted order made above.
	auto at = [&samples](double fraction) {
		size_t index = static_cast<size_t>(
		    std::ceil(fraction * double(samples.size())) - 1);
		// Keeps the index inside the vector should a rounding error in the product push the rank
		// past the last sample.
		index = std::min(index, samples.size() - 1);
		return double(samples[index]) / 1000.0;
	};
	summary.count = int64_t(samples.size());
	summary.p50 = at(0.50);
	summary.p99 = at(0.99);
	summary.max = double(samples.back()) / 1000.0;
	return summary;
}

// Each table appears only if its vector has entries, so a run that measured one part prints just
// that part. The targets and the problems come last and are printed for any run. Nothing in the
// report is changed.
void print_report(FILE* out, const bench_report& report) {
	fprintf(out, "\nvelmor-bench: %d of %d cores, %s build, %s run\n",
	        report.cores, report.machine_cores, report.build_type.c_str(),
	        report.mode.c_str());

	if (!report.offline.empty()) {
		// The heading speaks for the whole table but takes its round count from the first point,
		// so the points are expected to share it. The front() calls in the hand-off heading work
		// the same way, and both rely on the emptiness check above them.
		fprintf(out,
		        "\nOffline throughput: B_OFFLINE, source -> Velmor (the "
		        "add-on) -> N sinks, each sink's own group, the next buffer "
		        "pulled after each one; ns per buffer per output, median of "
		        "%d rounds that measure (b), (c) and the node in turn\n"
		        "(a) memcpy into N destinations, hot; (b) the best plain "
		        "hand-off of the same protocol (threads that watch, then "
		        "park); (c) the kit's ports and groups alone; GStreamer: "
		        "gst-launch-1.0 tee and queues, whole program, 4 KiB only\n",
		        report.offline.front().rounds);
		fprintf(out, "%8s %3s %8s %11s %10s %11s | %8s %8s %8s %9s | %7s %7s\n",
		        "size", "N", "buffers", "buffers/s", "MB/s", "ns/buf/out",
		        "(a)", "(b)", "(c)", "GStreamer", "node/b", "n/(a+b)");
		for (const offline_point& point : report.offline) {
			// A dash stands for a GStreamer figure that was not measured, which the point stores
			// as 0. The column is printed as text so that a number and a dash share one width.
			char peer[32] = "-";
			if (point.gstreamer_ns > 0)
				snprintf(peer, sizeof(peer), "%.1f", point.gstreamer_ns);
			fprintf(
			    out,
			    "%8s %3d %8d %11.0f %10.1f %11.1f | %8.1f %8.1f %8.1f %9s | "
			    "%7.2f %7.2f%s\n",
			    size_name(point.size).c_str(), point.outputs, point.buffers,
			    point.buffers_per_second, point.bytes_per_second / 1e6,
			    point.ns_per_output, point.memcpy_ns, point.plain_ns,
			    point.port_ns, peer, ratio(point.ns_per_output, point.plain_ns),
			    ratio(point.ns_per_output, floor_ns(point)),
			    point.complete && point.errors == 0 ? "" : "  INCOMPLETE");
		}
	}

	if (!report.floors.empty()) {
		fprintf(
		    out,
		    "\nHand-off floors: a source as many buffers ahead as the graph's, "
		    "a fan-out, N reader threads, each reader with a group of %d; ns "
		    "per buffer per reader, median of %d rounds\n",
		    report.floors.front().depth, report.floors.front().rounds);
		// The copy size is known only at run time, so this heading is built here. With 4 KiB it is
		// exactly the 16 characters its column has; a longer size name would push the last heading
		// to the right.
		char copyHeading[32];
		snprintf(copyHeading, sizeof(copyHeading), "(d) + %s copy",
		         size_name(report.floors.front().copy_bytes).c_str());
		fprintf(out, "%3s %16s %14s %9s %16s %9s\n", "N", "(b) plain",
		        "(c) kit port", "(c)/(b)", copyHeading, "(d)/(b)");
		// When a reader of (d) met an unexpected buffer, copy_ns is -1: the row then shows -1.0
		// and, through ratio(), 0.00.
		for (const handoff_floor& floor : report.floors) {
			fprintf(out, "%3d %16.1f %14.1f %9.2f %16.1f %9.2f\n",
			        floor.readers, floor.plain_ns, floor.port_ns,
			        ratio(floor.port_ns, floor.plain_ns), floor.copy_ns,
			        ratio(floor.copy_ns, floor.plain_ns));
		}
		fprintf(out,
		        "(d) is (b) with the node's copy: the fan-out copies each "
		        "buffer into the reader's next one, and the reader reads its "
		        "number\n");
	}

	if (!report.curve.empty()) {
		fprintf(out,
		        "\nCost against outputs: the offline graph, 4 KiB buffers, "
		        "its threads held to the first P processors; ns per buffer "
		        "per output, wall and processor time (whole process)\n");
		fprintf(out, "%3s %3s %8s %10s %10s\n", "P", "N", "buffers", "wall",
		        "CPU");
		for (const curve_point& point : report.curve) {
			fprintf(out, "%3d %3d %8d %10.1f %10.1f%s\n", point.cores,
			        point.outputs, point.buffers, point.wall_ns, point.cpu_ns,
			        point.complete ? "" : "  INCOMPLETE");
		}
	}

	if (!report.peer.empty()) {
		fprintf(out,
		        "\nWhole programs, offline: velmor-run --null N against "
		        "gst-launch-1.0 audiotestsrc ! tee ! N x (queue ! fakesink "
		        "sync=false) (4 KiB only: its source computes a sin() a "
		        "sample, its sinks never read the data), and against the fair "
		        "peer velmor-gst-peer (the same tone made the same way, every "
		        "sink hashing every byte with XXH3; +copy: each branch copies "
		        "each buffer into memory of its own first, as the node does); "
		        "stereo float at 48 kHz; median of runs taken in turn; wall s, "
		        "CPU s (user+system of the child)%s%s\n",
		        report.gstreamer.empty() ? "; no gst-launch-1.0 found" : "",
		        report.fair_peer.empty() ? "; no velmor-gst-peer built" : "");
		fprintf(out,
		        "%3s %3s %6s %6s %4s | %7s %7s | %7s %7s | %7s %7s | %7s "
		        "%7s | %-11s | %-11s | %-11s\n",
		        "P", "N", "size", "bufs", "runs", "velmor", "CPU", "gst-l",
		        "CPU", "fair", "CPU", "+copy", "CPU", "/gst-launch", "/fair",
		        "/fair+copy");
		// Prints a wall and CPU pair, or dashes of the same width for a program that has no valid
		// run, so the columns after it stay in line.
		auto cost = [&](const process_cost& side) {
			if (side.ok)
				fprintf(out, " %7.3f %7.3f |", side.wall_s, side.cpu_s);
			else
				fprintf(out, " %7s %7s |", "-", "-");
		};
		// Divides Velmor's cost by the peer's, wall time first. `end` lets the same code close a
		// column with a bar or finish the row with a newline.
		auto ratios = [&](const process_cost& velmor, const process_cost& peer,
		                  const char* end) {
			if (peer.ok)
				fprintf(out, " %5.2f %5.2f%s", ratio(velmor.wall_s, peer.wall_s),
				        ratio(velmor.cpu_s, peer.cpu_s), end);
			else
				fprintf(out, " %5s %5s%s", "-", "-", end);
		};
		for (const peer_point& point : report.peer) {
			fprintf(out, "%3d %3d %6s %6d %4d |", point.cores, point.outputs,
			        size_name(size_t(point.bytes)).c_str(), point.buffers,
			        point.runs);
			cost(point.velmor);
			cost(point.gstreamer);
			cost(point.fair);
			cost(point.fair_copy);
			ratios(point.velmor, point.gstreamer, " |");
			ratios(point.velmor, point.fair, " |");
			ratios(point.velmor, point.fair_copy, "\n");
		}
		fprintf(out, "(ratios: velmor / peer, wall then CPU; below 1 velmor is "
		             "ahead)\n");
	}

	if (!report.realtime.empty()) {
		fprintf(
		    out,
		    "\nReal time: B_INCREASE_LATENCY, system time source, one 4 KiB "
		    "buffer every 5 ms, sinks idle between buffers; us, p50 p99 max.\n"
		    "Send -> sink and send -> last sink go through the add-on; the "
		    "node's BufferReceived (entry to return, after its last send) is "
		    "timed in a second run of a Velmor compiled into the benchmark, "
		    "since the add-on's node cannot be timed from inside; beside it "
		    "the floor of waking N idle threads, measured just before\n");
		fprintf(out, "%3s %7s | %-24s | %-24s | %-24s | %-24s | %8s | %4s\n",
		        "N", "buffers", "node BufferReceived",
		        "N idle wake-ups (writer)", "send -> sink received",
		        "send -> last sink", "declared", "lost");
		// The table shows a selection: wake_reader, errors and late_notices of each point go to
		// the JSON alone.
		for (const realtime_point& point : report.realtime) {
			fprintf(out, "%3d %7d |", point.outputs, point.buffers);
			print_summary(out, point.node);
			fprintf(out, " |");
			print_summary(out, point.wake_writer);
			fprintf(out, " |");
			print_summary(out, point.delivery);
			fprintf(out, " |");
			print_summary(out, point.delivery_last);
			// int64_t is long on some platforms and long long on others, so the cast makes the
			// argument match %lld everywhere. The other casts of this kind in the file do the
			// same.
			fprintf(out, " | %8lld | %4d\n",
			        static_cast<long long>(point.declared_latency_us),
			        point.lost);
		}
	}

	if (!report.realtime_peer.empty()) {
		fprintf(out,
		        "\nWhole programs in real time: velmor-run --mode realtime "
		        "--null N against a live audiotestsrc ! tee ! N x (queue ! "
		        "fakesink sync=true) and against velmor-gst-peer --live "
		        "--copy, the same stream; CPU s per s of sound\n");
		for (const realtime_peer_point& point : report.realtime_peer) {
			fprintf(out,
			        "N %d, %.1f s of sound: velmor %.4f, gst-launch %.4f "
			        "(ratio %.2f), fair peer with copies %.4f (ratio %.2f)\n",
			        point.outputs, point.seconds_of_sound,
			        point.velmor_cpu_per_s, point.gstreamer_cpu_per_s,
			        ratio(point.velmor_cpu_per_s, point.gstreamer_cpu_per_s),
			        point.fair_copy_cpu_per_s,
			        ratio(point.velmor_cpu_per_s, point.fair_copy_cpu_per_s));
		}
	}

	if (!report.allocations.empty()) {
		fprintf(out,
		        "\nHeap allocations, whole process (every operator new and "
		        "malloc), steady state after the first buffers\n");
		fprintf(out, "%-10s %3s %8s %12s %11s\n", "mode", "N", "buffers",
		        "allocations", "per buffer");
		for (const allocation_point& point : report.allocations) {
			// A run whose allocations were not counted shows n/a, since a 0 here would read as the
			// goal being reached.
			if (!point.counted) {
				fprintf(out, "%-10s %3d %8d %12s %11s\n", point.mode.c_str(),
				        point.outputs, point.buffers, "n/a", "n/a");
				continue;
			}
			// The test avoids dividing by zero buffers. The plain 0 is safe for %f because the
			// conditional's other branch is a double, which converts both.
			fprintf(out, "%-10s %3d %8d %12lld %11.4f\n", point.mode.c_str(),
			        point.outputs, point.buffers,
			        static_cast<long long>(point.allocations),
			        point.buffers > 0
			            ? double(point.allocations) / point.buffers
			            : 0);
		}
	}

	if (!report.scale.empty()) {
		fprintf(out, "\nScale: times in ms, resident memory in MiB\n");
		// Points can have different phases in different numbers, so there are no column headings
		// and each time carries its own name. Memory is kept in KiB and divided by 1024 here: 2048
		// prints as 2.0.
		for (const scale_point& point : report.scale) {
			fprintf(out, "%-28s", point.what.c_str());
			for (const auto& phase : point.phases)
				fprintf(out, "  %s %.1f", phase.first.c_str(), phase.second);
			fprintf(out, "  | RSS %.1f -> peak %.1f -> %.1f\n",
			        point.rss_before_kb / 1024.0, point.rss_peak_kb / 1024.0,
			        point.rss_after_kb / 1024.0);
		}
	}

	fprintf(out, "\nTargets (all from this run)\n");
	for (const peer_point& point : report.peer) {
		// Holds pointers into the current point, so the costs aren't copied; the array lives for
		// one pass of the loop.
		const std::pair<const char*, const process_cost*> peers[] = {
		    {"gst-launch-1.0", &point.gstreamer},
		    {"the fair peer", &point.fair},
		    {"the fair peer with copies", &point.fair_copy}};
		for (const auto& [name, peer] : peers) {
			// A peer without a valid run gets no line at all, because there is nothing to hold
			// Velmor against.
			if (!peer->ok)
				continue;
			const double wall = ratio(point.velmor.wall_s, peer->wall_s);
			const double cpu = ratio(point.velmor.cpu_s, peer->cpu_s);
			// Both ratios have to be at most 1: wall 0.90 with CPU 1.10 is a miss. The test uses
			// the unrounded values, so 1.004 prints as 1.00 and is still missed.
			fprintf(out,
			        "  whole program, %d cores, %d outputs of %s: wall %.2f x, "
			        "CPU %.2f x %s (goal <= 1 both): %s\n",
			        point.cores, point.outputs,
			        size_name(size_t(point.bytes)).c_str(), wall, cpu, name,
			        wall <= 1 && cpu <= 1 ? "met" : "missed");
		}
	}
	if (const offline_point* point =
	        find_offline(report, kOfflineGoalSize, kOfflineGoalOutputs)) {
		// The verdict is on (b) alone; the ratio to (a)+(b) is printed for information. For
		// example, 300 ns against a (b) of 200 and an (a) of 50 gives 1.50, which meets the goal,
		// and 1.20 beside it.
		const double r = ratio(point->ns_per_output, point->plain_ns);
		fprintf(out,
		        "  offline, %d outputs of %s: %.1f ns per buffer per output, "
		        "%.2f x (b) = %.1f ns (goal <= %.1f): %s; %.2f x (a)+(b)\n",
		        point->outputs, size_name(point->size).c_str(),
		        point->ns_per_output, r, point->plain_ns, kOfflineRatioGoal,
		        r <= kOfflineRatioGoal ? "met" : "missed",
		        ratio(point->ns_per_output, floor_ns(*point)));
	}
	for (const handoff_floor& floor : report.floors) {
		if (floor.readers == kOfflineGoalOutputs) {
			fprintf(out, "  kit port, %d readers: %.2f x (b)\n", floor.readers,
			        ratio(floor.port_ns, floor.plain_ns));
			// (d) includes a copy of copy_bytes, so it may be compared only with the offline point
			// of that same buffer size. A copy_ns of 0 or -1 means there is no usable figure, and
			// the line is left out.
			const offline_point* point =
			    find_offline(report, floor.copy_bytes, kOfflineGoalOutputs);
			if (point != nullptr && floor.copy_ns > 0) {
				fprintf(out,
				        "  offline, %d outputs of %s against (d), the same "
				        "hand-off with the node's copy: %.2f x (d) = %.1f ns\n",
				        floor.readers, size_name(floor.copy_bytes).c_str(),
				        ratio(point->ns_per_output, floor.copy_ns),
				        floor.copy_ns);
			}
		}
	}
	{
		// No jump where the threads outnumber the processors: on all of
		// them, N = 5, 6 and 8 against N = 4.
		const int32_t all = report.cores;
		// The baseline is looked up in a pass of its own, so the order of the points in the curve
		// doesn't matter. If it was not measured on all the cores, it stays null and the next loop
		// prints nothing.
		const curve_point* four = nullptr;
		for (const curve_point& point : report.curve) {
			if (point.cores == all && point.outputs == 4)
				four = &point;
		}
		for (const curve_point& point : report.curve) {
			if (four == nullptr || point.cores != all ||
			    (point.outputs != 5 && point.outputs != 6 &&
			     point.outputs != 8))
				continue;
			// Compares processor time, not wall time: 400 ns at N = 4 and 560 ns at N = 8 give
			// 1.40, which is met.
			const double r = ratio(point.cpu_ns, four->cpu_ns);
			fprintf(out,
			        "  no jump, %d cores: CPU per buffer per output at N = %d "
			        "is %.2f x N = 4 (goal <= %.1f): %s\n",
			        all, point.outputs, r, kNoJumpGoal,
			        r <= kNoJumpGoal ? "met" : "missed");
		}
	}
	// Both sides of the comparison are in µs: summarize_ns() has converted the node's p99, and the
	// declared latency is kept in that unit.
	for (const realtime_point& point : report.realtime) {
		fprintf(out,
		        "  real time, %d outputs: node p99 %.1f us beside %d idle "
		        "wake-ups p99 %.1f us; send -> last sink p99 %.1f us beside "
		        "the %lld us the node declares%s\n",
		        point.outputs, point.node.p99, point.outputs,
		        point.wake_writer.p99, point.delivery_last.p99,
		        static_cast<long long>(point.declared_latency_us),
		        point.outputs == kRealTimeGoalOutputs
		            ? (point.node.p99 <= double(point.declared_latency_us)
		                   ? " (node p99 within it: met)"
		                   : " (node p99 within it: missed)")
		            : "");
	}
	for (const realtime_peer_point& point : report.realtime_peer) {
		// Without a GStreamer figure ratio() would return 0, which is below the goal and would be
		// reported as met.
		if (point.gstreamer_cpu_per_s <= 0)
			continue;
		const double r =
		    ratio(point.velmor_cpu_per_s, point.gstreamer_cpu_per_s);
		fprintf(out,
		        "  real time, whole program, %d outputs: CPU per s of sound "
		        "%.2f x GStreamer (goal <= %.1f): %s\n",
		        point.outputs, r, kRealTimeCpuGoal,
		        r <= kRealTimeCpuGoal ? "met" : "missed");
	}
	for (const allocation_point& point : report.allocations) {
		if (!point.counted)
			continue;
		// The verdict tests the whole count, not the printed quotient: one allocation in 100000
		// buffers prints as 0.0000 but is a miss.
		fprintf(out,
		        "  allocations per buffer, %s, %d outputs: %.4f (goal 0): %s\n",
		        point.mode.c_str(), point.outputs,
		        point.buffers > 0 ? double(point.allocations) / point.buffers
		                          : 0,
		        point.allocations == 0 ? "met" : "missed");
	}

	if (!report.node_lines.empty()) {
		fprintf(out, "\nLines the nodes printed:");
		for (const auto& line : report.node_lines)
			fprintf(out, "  \"%s\" x %lld", line.first.c_str(),
			        static_cast<long long>(line.second));
		fprintf(out, "\n");
	}
	if (report.problems.empty()) {
		fprintf(out, "Problems: none\n");
	} else {
		fprintf(out, "Problems:\n");
		for (const std::string& problem : report.problems)
			fprintf(out, "  %s\n", problem.c_str());
	}
	// Pushes out what stdio still buffers, so the report is complete before the program writes
	// elsewhere or runs on.
	fflush(out);
}

// Writes the JSON by hand, in one pass. Unlike the table, it keeps a section without entries as an
// empty array or object, so tools find the same keys after any run. An existing file at the path
// is emptied when it is opened.
bool write_json(const std::string& path, const bench_report& report) {
	FILE* out = fopen(path.c_str(), "w");
	if (out == nullptr)
		return false;
	fprintf(out, "{\n  \"cores\": %d,\n  \"machine_cores\": %d,\n",
	        report.cores, report.machine_cores);
	fprintf(out, "  \"build_type\": %s,\n  \"mode\": %s,\n",
	        json_string(report.build_type).c_str(),
	        json_string(report.mode).c_str());

	fprintf(out, "  \"offline\": [");
	// The comma goes before each entry except the first, because JSON allows none after the last.
	// The other loops below follow the same pattern.
	for (size_t i = 0; i < report.offline.size(); i++) {
		const offline_point& p = report.offline[i];
		// The c_str() pointers belong to temporary strings that live until this whole call ends;
		// storing one in a variable for later use would leave it dangling.
		fprintf(
		    out,
		    "%s\n    {\"size\": %zu, \"outputs\": %d, \"buffers\": %d, "
		    "\"rounds\": %d, \"seconds\": %s, \"buffers_per_second\": %s, "
		    "\"bytes_copied_per_second\": %s, \"ns_per_buffer_per_output\": "
		    "%s, "
		    "\"memcpy_ns\": %s, \"plain_handoff_ns\": %s, \"kit_port_ns\": %s, "
		    "\"ratio_to_memcpy_plus_plain\": %s, \"gstreamer_ns\": %s, "
		    "\"complete\": %s, \"errors\": %d}",
		    i == 0 ? "" : ",", p.size, p.outputs, p.buffers, p.rounds,
		    json_number(p.seconds).c_str(),
		    json_number(p.buffers_per_second).c_str(),
		    json_number(p.bytes_per_second).c_str(),
		    json_number(p.ns_per_output).c_str(),
		    json_number(p.memcpy_ns).c_str(), json_number(p.plain_ns).c_str(),
		    json_number(p.port_ns).c_str(),
		    json_number(ratio(p.ns_per_output, floor_ns(p))).c_str(),
		    p.gstreamer_ns > 0 ? json_number(p.gstreamer_ns).c_str() : "null",
		    p.complete ? "true" : "false", p.errors);
	}
	// Each of these strings closes the section before it and opens the next, so moving or removing
	// a section means adjusting the brackets on both sides.
	fprintf(out, "\n  ],\n  \"handoff_floors\": [");
	for (size_t i = 0; i < report.floors.size(); i++) {
		const handoff_floor& f = report.floors[i];
		// A copy_ns that is 0 or -1 becomes null here, where the table prints the number itself.
		fprintf(out,
		        "%s\n    {\"readers\": %d, \"depth\": %d, \"rounds\": %d, "
		        "\"plain_ns\": %s, \"kit_port_ns\": %s, "
		        "\"kit_port_ratio_to_plain\": %s, \"copy_bytes\": %zu, "
		        "\"plain_with_copy_ns\": %s}",
		        i == 0 ? "" : ",", f.readers, f.depth, f.rounds,
		        json_number(f.plain_ns).c_str(), json_number(f.port_ns).c_str(),
		        json_number(ratio(f.port_ns, f.plain_ns)).c_str(), f.copy_bytes,
		        f.copy_ns > 0 ? json_number(f.copy_ns).c_str() : "null");
	}
	fprintf(out, "\n  ],\n  \"realtime\": [");
	for (size_t i = 0; i < report.realtime.size(); i++) {
		const realtime_point& p = report.realtime[i];
		fprintf(out,
		        "%s\n    {\"outputs\": %d, \"buffers\": %d, \"node\": %s, "
		        "\"declared_latency_us\": %lld, \"wake_writer\": %s, "
		        "\"delivery\": %s, \"delivery_last\": %s, "
		        "\"wake_reader\": %s, \"lost\": %d, "
		        "\"errors\": %d, \"late_notices\": %d}",
		        i == 0 ? "" : ",", p.outputs, p.buffers,
		        json_summary(p.node).c_str(),
		        static_cast<long long>(p.declared_latency_us),
		        json_summary(p.wake_writer).c_str(),
		        json_summary(p.delivery).c_str(),
		        json_summary(p.delivery_last).c_str(),
		        json_summary(p.wake_reader).c_str(), p.lost, p.errors,
		        p.late_notices);
	}
	fprintf(out, "\n  ],\n  \"curve\": [");
	for (size_t i = 0; i < report.curve.size(); i++) {
		const curve_point& p = report.curve[i];
		fprintf(out,
		        "%s\n    {\"cores\": %d, \"outputs\": %d, \"buffers\": %d, "
		        "\"wall_ns_per_buffer_per_output\": %s, "
		        "\"cpu_ns_per_buffer_per_output\": %s, \"complete\": %s}",
		        i == 0 ? "" : ",", p.cores, p.outputs, p.buffers,
		        json_number(p.wall_ns).c_str(), json_number(p.cpu_ns).c_str(),
		        p.complete ? "true" : "false");
	}
	// Both are plain strings, so a program that was not found or built appears as "" and not as
	// null.
	fprintf(out,
	        "\n  ],\n  \"gstreamer\": %s,\n  \"fair_peer\": %s,\n  "
	        "\"whole_programs\": [",
	        json_string(report.gstreamer).c_str(),
	        json_string(report.fair_peer).c_str());
	for (size_t i = 0; i < report.peer.size(); i++) {
		const peer_point& p = report.peer[i];
		// The costs are written even where a run failed, so a reader has to look at the matching
		// _ok flag before using them; the table puts dashes for such a peer.
		fprintf(out,
		        "%s\n    {\"cores\": %d, \"outputs\": %d, \"buffers\": %d, "
		        "\"bytes\": %d, \"runs\": %d, \"velmor_wall_s\": %s, "
		        "\"velmor_cpu_s\": %s, \"velmor_ok\": %s, "
		        "\"gstreamer_wall_s\": %s, \"gstreamer_cpu_s\": %s, "
		        "\"gstreamer_ok\": %s, \"fair_wall_s\": %s, "
		        "\"fair_cpu_s\": %s, \"fair_ok\": %s, "
		        "\"fair_copy_wall_s\": %s, \"fair_copy_cpu_s\": %s, "
		        "\"fair_copy_ok\": %s}",
		        i == 0 ? "" : ",", p.cores, p.outputs, p.buffers, p.bytes,
		        p.runs, json_number(p.velmor.wall_s).c_str(),
		        json_number(p.velmor.cpu_s).c_str(),
		        p.velmor.ok ? "true" : "false",
		        json_number(p.gstreamer.wall_s).c_str(),
		        json_number(p.gstreamer.cpu_s).c_str(),
		        p.gstreamer.ok ? "true" : "false",
		        json_number(p.fair.wall_s).c_str(),
		        json_number(p.fair.cpu_s).c_str(), p.fair.ok ? "true" : "false",
		        json_number(p.fair_copy.wall_s).c_str(),
		        json_number(p.fair_copy.cpu_s).c_str(),
		        p.fair_copy.ok ? "true" : "false");
	}
	fprintf(out, "\n  ],\n  \"whole_programs_realtime\": [");
	for (size_t i = 0; i < report.realtime_peer.size(); i++) {
		const realtime_peer_point& p = report.realtime_peer[i];
		fprintf(out,
		        "%s\n    {\"outputs\": %d, \"seconds_of_sound\": %s, "
		        "\"velmor_cpu_s_per_s\": %s, \"gstreamer_cpu_s_per_s\": %s, "
		        "\"fair_copy_cpu_s_per_s\": %s, \"ok\": %s}",
		        i == 0 ? "" : ",", p.outputs,
		        json_number(p.seconds_of_sound).c_str(),
		        json_number(p.velmor_cpu_per_s).c_str(),
		        json_number(p.gstreamer_cpu_per_s).c_str(),
		        json_number(p.fair_copy_cpu_per_s).c_str(),
		        p.ok ? "true" : "false");
	}
	fprintf(out, "\n  ],\n  \"allocations\": [");
	for (size_t i = 0; i < report.allocations.size(); i++) {
		const allocation_point& p = report.allocations[i];
		// Null means not counted, which keeps it apart from a measured 0. per_buffer is also null
		// when there were no buffers to divide by.
		fprintf(out,
		        "%s\n    {\"mode\": %s, \"outputs\": %d, \"buffers\": %d, "
		        "\"allocations\": %s, \"per_buffer\": %s}",
		        i == 0 ? "" : ",", json_string(p.mode).c_str(), p.outputs,
		        p.buffers,
		        p.counted ? std::to_string(p.allocations).c_str() : "null",
		        p.counted && p.buffers > 0
		            ? json_number(double(p.allocations) / p.buffers).c_str()
		            : "null");
	}
	fprintf(out, "\n  ],\n  \"scale\": [");
	for (size_t i = 0; i < report.scale.size(); i++) {
		const scale_point& p = report.scale[i];
		// Leaves the entry and its phases_ms object open; the loop adds one key for each phase,
		// and the call after it closes both.
		fprintf(out, "%s\n    {\"what\": %s, \"nodes\": %d, \"phases_ms\": {",
		        i == 0 ? "" : ",", json_string(p.what).c_str(), p.nodes);
		for (size_t j = 0; j < p.phases.size(); j++) {
			fprintf(out, "%s%s: %s", j == 0 ? "" : ", ",
			        json_string(p.phases[j].first).c_str(),
			        json_number(p.phases[j].second).c_str());
		}
		// Memory stays in KiB here, as the key names say, while the table divides it down to MiB.
		fprintf(out,
		        "}, \"rss_before_kib\": %lld, \"rss_peak_kib\": %lld, "
		        "\"rss_after_kib\": %lld}",
		        static_cast<long long>(p.rss_before_kb),
		        static_cast<long long>(p.rss_peak_kb),
		        static_cast<long long>(p.rss_after_kb));
	}
	fprintf(out, "\n  ],\n  \"node_lines\": {");
	// The text of the line is the key itself, so it needs json_string() as much as a value would:
	// a quote in a node's message would otherwise end the key early.
	for (size_t i = 0; i < report.node_lines.size(); i++) {
		fprintf(out, "%s%s: %lld", i == 0 ? "" : ", ",
		        json_string(report.node_lines[i].first).c_str(),
		        static_cast<long long>(report.node_lines[i].second));
	}
	fprintf(out, "},\n  \"problems\": [");
	for (size_t i = 0; i < report.problems.size(); i++) {
		fprintf(out, "%s%s", i == 0 ? "" : ", ",
		        json_string(report.problems[i]).c_str());
	}
	fprintf(out, "]\n}\n");
	// fclose() writes whatever is still buffered, so a full disk may show up only here; its result
	// therefore decides what the caller is told.
	return fclose(out) == 0;
}
