// Whole programs side by side; see PeerComparison.h. The benchmark's main
// thread. Each child's command line is built before it is forked, and the
// child only sets its processors and its output and executes it.
#include "PeerComparison.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// At 8 bytes a frame this is 512 × 8 = 4096 bytes, the one buffer size for which compare_offline
// also runs gst-launch-1.0.
constexpr int32_t kFramesPerBuffer = 512;
constexpr double kRate = 48000;

// The processors the benchmark was started on.
const cpu_set_t& start_set() {
	// Read once, on the first call, and kept. use_processors narrows the calling thread's own mask
	// later, so a fresh sched_getaffinity would then return the narrowed set and a count of 0
	// could no longer bring back all processors.
	static const cpu_set_t sSet = [] {
		cpu_set_t set;
		CPU_ZERO(&set);
		if (sched_getaffinity(0, sizeof(set), &set) != 0) {
			// With the mask unreadable, assume processors 0 up to the number online.
			for (long i = 0; i < sysconf(_SC_NPROCESSORS_ONLN); i++)
				CPU_SET(i, &set);
		}
		return set;
	}();
	return sSet;
}

// The first `count` processors of the start set, or all for 0.
cpu_set_t first_processors(int32_t count) {
	const cpu_set_t& all = start_set();
	if (count <= 0)
		return all;
	cpu_set_t set;
	CPU_ZERO(&set);
	int32_t taken = 0;
	// Takes the lowest-numbered members, which need not start at 0 or be adjacent: from a start
	// set of {2, 3, 6, 7}, a count of 2 gives {2, 3}. A count above the set's size gives the whole
	// set.
	for (int i = 0; i < CPU_SETSIZE && taken < count; i++) {
		if (CPU_ISSET(i, &all)) {
			CPU_SET(i, &set);
			taken++;
		}
	}
	return set;
}

// Monotonic, so setting the system's clock during a run doesn't distort the difference of two
// readings.
double now_s() {
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs `args` on `cores` processors with its output thrown away; its wall
// and processor time, ok when it exited with status 0.
process_cost run_child(const std::vector<std::string>& args, int32_t cores) {
	// Starts as zero times and ok false, which is what a failed fork or wait returns.
	process_cost cost;
	std::vector<char*> argv;
	// The pointers borrow the strings in `args`, which must stay unchanged until the child has
	// called execv; the const_cast is only there to fit execv's signature.
	for (const std::string& arg : args)
		argv.push_back(const_cast<char*>(arg.c_str()));
	argv.push_back(nullptr);
	// Worked out before the fork: the child of a process with several threads may not allocate or
	// take locks safely until it executes.
	const cpu_set_t set = first_processors(cores);

	const double start = now_s();
	const pid_t pid = fork();
	if (pid < 0)
		return cost;
	if (pid == 0) {
		// The child inherits the calling thread's mask, which use_processors may have narrowed, so
		// it sets its own; with `cores` 0 that widens it to the start set again.
		sched_setaffinity(0, sizeof(set), &set);
		const int null = open("/dev/null", O_WRONLY);
		if (null >= 0) {
			dup2(null, STDOUT_FILENO);
			dup2(null, STDERR_FILENO);
		}
		execv(argv[0], argv.data());
		// Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
		// from the parent, which exit would run and flush a second time; the nonzero status leaves
		// ok false.
		_exit(127);
	}
	int status = 0;
	struct rusage usage;
	memset(&usage, 0, sizeof(usage));
	// wait4 gives the usage of this one child, where RUSAGE_CHILDREN would add up all the children
	// waited for so far. A signal may interrupt the wait, so EINTR tries again.
	while (wait4(pid, &status, 0, &usage) < 0) {
		if (errno != EINTR)
			return cost;
	}
	// Covers the fork, the program's start-up and its exit as well as the stream, so short runs
	// weigh start-up more heavily.
	cost.wall_s = now_s() - start;
	// User plus system time, summed over the child's threads, so it can exceed the wall time: two
	// threads busy for 1 s give about 2 s.
	cost.cpu_s =
	    double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 +
	    double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
	// A child ended by a signal is not ok either; its times are filled in all the same.
	cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	return cost;
}

std::vector<std::string> velmor_args(const std::string& velmorRun,
                                     int32_t outputs, int32_t buffers,
                                     int32_t frames, bool realTime) {
	char seconds[64];
	// velmor-run takes a length in seconds, not a buffer count: 1000 buffers of 512 frames give
	// 10.666666667. Nine decimals keep the rounding far below one frame (about 20.8 µs), and the
	// product is formed in double so that it can't overflow int32_t.
	snprintf(seconds, sizeof(seconds), "%.9f",
	         double(buffers) * frames / kRate);
	std::vector<std::string> args = {velmorRun,
	                                 "--quiet",
	                                 "--rate",
	                                 "48000",
	                                 "--frames-per-buffer",
	                                 std::to_string(frames),
	                                 "--seconds",
	                                 seconds,
	                                 "--null",
	                                 std::to_string(outputs)};
	if (realTime) {
		args.push_back("--mode");
		args.push_back("realtime");
	}
	return args;
}

std::vector<std::string> gstreamer_args(const std::string& gstLaunch,
                                        int32_t outputs, int32_t buffers,
                                        bool realTime) {
	std::vector<std::string> args = {gstLaunch, "-q", "audiotestsrc"};
	if (realTime)
		args.push_back("is-live=true");
	args.push_back("num-buffers=" + std::to_string(buffers));
	args.push_back("samplesperbuffer=" + std::to_string(kFramesPerBuffer));
	args.push_back("!");
	args.push_back("audio/x-raw,format=F32LE,rate=48000,channels=2");
	args.push_back("!");
	args.push_back("tee");
	args.push_back("name=t");
	// Each round adds one branch from the tee named t; its queue gives the branch a thread of its
	// own. The "!" are plain arguments, as no shell reads this line. With sync=true a sink waits
	// for each buffer's time, with sync=false it drops the buffer at once.
	for (int32_t i = 0; i < outputs; i++) {
		args.push_back("t.");
		args.push_back("!");
		args.push_back("queue");
		args.push_back("!");
		args.push_back("fakesink");
		args.push_back(realTime ? "sync=true" : "sync=false");
	}
	return args;
}

std::vector<std::string> fair_args(const std::string& fairPeer,
                                   int32_t outputs, int32_t buffers,
                                   int32_t frames, bool copy, bool realTime) {
	std::vector<std::string> args = {fairPeer,
	                                 "--outputs",
	                                 std::to_string(outputs),
	                                 "--buffers",
	                                 std::to_string(buffers),
	                                 "--frames",
	                                 std::to_string(frames)};
	if (copy)
		args.push_back("--copy");
	if (realTime)
		args.push_back("--live");
	return args;
}

// Adds one run's figures to a side's lists; the side stays ok only while
// every run is.
struct side_runs {
	std::vector<double> wall;
	std::vector<double> cpu;
	bool ok = true;

	// One failed run clears ok for good, yet its times still go into the lists, so a median counts
	// only when ok is true.
	void Add(const process_cost& cost) {
		ok = ok && cost.ok;
		wall.push_back(cost.wall_s);
		cpu.push_back(cost.cpu_s);
	}
	process_cost Median() const;
};

} // namespace

// Takes a copy, so sorting leaves the caller's order alone. {3, 1, 2} gives 2; {4, 1, 3, 2} gives
// (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	const size_t middle = values.size() / 2;
	if (values.size() % 2 == 1)
		return values[middle];
	return (values[middle - 1] + values[middle]) / 2;
}

// The two medians are taken separately and may come from different runs. A side that never ran has
// empty lists and so comes out as zeros with ok false.
process_cost side_runs::Median() const {
	process_cost cost;
	cost.ok = ok && !wall.empty();
	cost.wall_s = median(wall);
	cost.cpu_s = median(cpu);
	return cost;
}

// Counts the start set, so the answer stays the same after use_processors has narrowed the thread.
int32_t allowed_processors() {
	return CPU_COUNT(&start_set());
}

bool use_processors(int32_t count) {
	// Chosen from the start set, not the current mask, so a later call can widen what an earlier
	// one narrowed. This also makes sure the start set is read before the mask changes.
	const cpu_set_t set = first_processors(count);
	return sched_setaffinity(0, sizeof(set), &set) == 0;
}

std::string find_gstreamer() {
	const char* path = getenv("PATH");
	if (path == nullptr)
		return "";
	std::string list = path;
	size_t at = 0;
	// For "/usr/bin:/bin" `at` goes 0, 9, 14 and the loop ends, 14 being past the size of 13.
	// Empty entries are skipped by `end > at`.
	while (at <= list.size()) {
		size_t end = list.find(':', at);
		if (end == std::string::npos)
			end = list.size();
		std::string candidate =
		    list.substr(at, end - at) + "/" + "gst-launch-1.0";
		if (end > at && access(candidate.c_str(), X_OK) == 0) {
			// The elements must be there too (gstreamer1.0-plugins-base).
			std::vector<std::string> args = {candidate,
			                                 "-q",
			                                 "audiotestsrc",
			                                 "num-buffers=1",
			                                 "!",
			                                 "tee",
			                                 "!",
			                                 "queue",
			                                 "!",
			                                 "fakesink"};
			// The first executable found decides: if its trial pipeline fails, later directories
			// are not tried.
			return run_child(args, 0).ok ? candidate : "";
		}
		at = end + 1;
	}
	return "";
}

std::string find_fair_peer() {
#ifdef VELMOR_GST_PEER_PATH
	const std::string path = VELMOR_GST_PEER_PATH;
	// A trial run of one buffer to one output shows that the program starts and exits with status
	// 0.
	return run_child(fair_args(path, 1, 1, kFramesPerBuffer, false, false), 0)
	               .ok
	           ? path
	           : "";
#else
	return "";
#endif
}

peer_point compare_offline(const peer_programs& programs, int32_t cores,
                           int32_t outputs, int32_t buffers, int32_t bytes,
                           int32_t runs) {
	peer_point point;
	point.cores = cores > 0 ? cores : allowed_processors();
	point.outputs = outputs;
	point.buffers = buffers;
	point.bytes = bytes;
	point.runs = runs;
	// Two channels of 4-byte float: 4096 bytes are 512 frames, 1024 bytes are 128, for which
	// gst-launch-1.0 is left out.
	const int32_t frames = bytes / 8;
	const bool withLaunch =
	    !programs.gst_launch.empty() && frames == kFramesPerBuffer;
	const bool withFair = !programs.fair_peer.empty();
	const std::vector<std::string> velmor =
	    velmor_args(programs.velmor_run, outputs, buffers, frames, false);
	const std::vector<std::string> gstreamer =
	    gstreamer_args(programs.gst_launch, outputs, buffers, false);
	const std::vector<std::string> fair =
	    fair_args(programs.fair_peer, outputs, buffers, frames, false, false);
	const std::vector<std::string> fairCopy =
	    fair_args(programs.fair_peer, outputs, buffers, frames, true, false);
	side_runs velmorRuns, launchRuns, fairRuns, fairCopyRuns;
	// Taking the sides in turn, rather than all runs of one and then the next, spreads a slow
	// drift of the machine (heat, other load) over all of them.
	for (int32_t run = 0; run < runs; run++) {
		velmorRuns.Add(run_child(velmor, cores));
		if (withLaunch)
			launchRuns.Add(run_child(gstreamer, cores));
		if (withFair) {
			fairRuns.Add(run_child(fair, cores));
			fairCopyRuns.Add(run_child(fairCopy, cores));
		}
	}
	point.velmor = velmorRuns.Median();
	point.gstreamer = launchRuns.Median();
	point.fair = fairRuns.Median();
	point.fair_copy = fairCopyRuns.Median();
	return point;
}

realtime_peer_point compare_realtime(const peer_programs& programs,
                                     int32_t outputs, double seconds) {
	realtime_peer_point point;
	point.outputs = outputs;
	// Rounds down to whole buffers: 10 s is 937.5 buffers, so 937. At least one, so the divisions
	// below never divide by zero.
	const int32_t buffers =
	    std::max<int32_t>(1, int32_t(seconds * kRate / kFramesPerBuffer));
	// The length really played, 937 × 512 / 48000 ≈ 9.995 s here, is what the processor time is
	// divided by, not the length asked for.
	point.seconds_of_sound = double(buffers) * kFramesPerBuffer / kRate;
	process_cost v = run_child(velmor_args(programs.velmor_run, outputs,
	                                       buffers, kFramesPerBuffer, true),
	                           0);
	// 0.5 s of processor time over 10 s of sound gives 0.05, or 5% of one processor.
	point.velmor_cpu_per_s = v.cpu_s / point.seconds_of_sound;
	point.ok = v.ok;
	if (!programs.gst_launch.empty()) {
		process_cost g = run_child(
		    gstreamer_args(programs.gst_launch, outputs, buffers, true), 0);
		point.gstreamer_cpu_per_s = g.cpu_s / point.seconds_of_sound;
		// Only a side that ran can clear ok; one left out keeps its figure at 0 and doesn't count
		// as a failure.
		point.ok = point.ok && g.ok;
	}
	if (!programs.fair_peer.empty()) {
		process_cost f =
		    run_child(fair_args(programs.fair_peer, outputs, buffers,
		                        kFramesPerBuffer, true, true),
		              0);
		point.fair_copy_cpu_per_s = f.cpu_s / point.seconds_of_sound;
		point.ok = point.ok && f.ok;
	}
	return point;
}
