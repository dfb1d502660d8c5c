// velmor-jack-bench: velmor-run between JACK ports, at a small period, on a
// JACK server of its own (the dummy driver). A feeder client writes each
// frame's own number into a port; velmor-run records it (JACK source), fans
// it out through Velmor and plays it to 8 JACK sinks; a probe client reads
// the sinks' ports. The distance between the frame a number was written in
// and the frame it comes out in is the time from a frame entering the JACK
// source's callback to its copy leaving the last sink's callback. It prints
// one row: xruns, that time's p50, p99 and maximum, and the capture latency
// JACK reports on the probe's ports (what velmor-run says it adds) beside the
// period.
//
// It runs once for each period asked for (--periods 64,128,256), each on a
// server of its own, and ends with the rows side by side; --busy keeps one
// busy loop a processor running meanwhile, for the figures of a machine
// with every core busy.
//
// Usage: velmor-jack-bench [--seconds S] [--periods FRAMES[,FRAMES...]]
//                          [--sinks N] [--busy]
// Main thread; the two clients' process callbacks run on JACK's threads and
// only write to arrays made beforehand; the busy loops are threads of their
// own that only spin.
#include <jack/jack.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JackServer.h"

namespace {

constexpr int kRate = 48000;
// Frame numbers travel as (n mod 2^23 + 1) / 2^24: exact in a float, and
// never 0, which is what a sink plays when it has nothing.
constexpr int64_t kNumberSpan = int64_t(1) << 23;

float number_sample(int64_t frame) {
	return float(frame % kNumberSpan + 1) / float(int64_t(1) << 24);
}

int64_t sample_number(float sample) {
	return std::lround(double(sample) * double(int64_t(1) << 24)) - 1;
}

void quiet(const char*) {}

jack_client_t* open_client(const std::string& server, const char* name) {
	jack_status_t status;
	return jack_client_open(
	    name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
	    &status, server.c_str());
}

struct feeder {
	jack_client_t* client = nullptr;
	jack_port_t* port = nullptr;
};

int feed(jack_nframes_t frames, void* arg) {
	feeder* self = static_cast<feeder*>(arg);
	float* out = static_cast<float*>(jack_port_get_buffer(self->port, frames));
	int64_t first = jack_last_frame_time(self->client);
	for (jack_nframes_t i = 0; i < frames; i++)
		out[i] = number_sample(first + i);
	return 0;
}

struct probe {
	jack_client_t* client = nullptr;
	std::vector<jack_port_t*> ports;
	// One figure a cycle: the largest distance over the ports, in frames,
	// of the cycle's first frame; -1 while a port plays silence.
	std::vector<int32_t> distances;
	std::atomic<size_t> count{0};
	std::atomic<int64_t> xruns{0};
};

int listen(jack_nframes_t frames, void* arg) {
	probe* self = static_cast<probe*>(arg);
	int64_t now = jack_last_frame_time(self->client);
	int64_t largest = -1;
	for (jack_port_t* port : self->ports) {
		const float* in =
		    static_cast<const float*>(jack_port_get_buffer(port, frames));
		if (in[0] == 0.0f)
			return 0;
		int64_t distance = (now - sample_number(in[0])) % kNumberSpan;
		if (distance < 0)
			distance += kNumberSpan;
		largest = std::max(largest, distance);
	}
	size_t at = self->count.load(std::memory_order_relaxed);
	if (at < self->distances.size()) {
		self->distances[at] = int32_t(largest);
		self->count.store(at + 1, std::memory_order_release);
	}
	return 0;
}

int count_xrun(void* arg) {
	static_cast<probe*>(arg)->xruns.fetch_add(1);
	return 0;
}

std::string read_text(const std::string& path) {
	std::ifstream file(path);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

// The number after `key` in the first line of `text` that starts with
// `line`, or -1.
int64_t summary_value(const std::string& text, const std::string& line,
                      const std::string& key) {
	std::istringstream lines(text);
	std::string current;
	while (std::getline(lines, current)) {
		if (current.rfind(line, 0) != 0)
			continue;
		size_t at = current.find(key);
		if (at == std::string::npos)
			return -1;
		return std::strtoll(current.c_str() + at + key.size(), nullptr, 10);
	}
	return -1;
}

int64_t summed(const std::string& text, const std::string& line,
               const std::string& key) {
	int64_t total = 0;
	std::istringstream lines(text);
	std::string current;
	while (std::getline(lines, current)) {
		if (current.rfind(line, 0) != 0)
			continue;
		size_t at = current.find(key);
		if (at != std::string::npos)
			total +=
			    std::strtoll(current.c_str() + at + key.size(), nullptr, 10);
	}
	return total;
}

// One busy loop a processor, for as long as it lives: the "every core
// busy" half of the matrix. The loops run at normal priority, as the other
// programs of a loaded machine do.
class busy_loops {
public:
	explicit busy_loops(int count) {
		for (int i = 0; i < count; i++)
			fThreads.emplace_back([this] {
				while (!fStop.load(std::memory_order_relaxed)) {
				}
			});
	}
	~busy_loops() {
		fStop.store(true);
		for (std::thread& thread : fThreads)
			thread.join();
	}

private:
	std::atomic<bool> fStop{false};
	std::vector<std::thread> fThreads;
};

struct bench_row {
	int period = 0;
	bool realtime = false;
	int64_t xruns = 0;
	int64_t xrunsSeen = 0;
	int64_t late = 0;
	int64_t dropped = 0;
	int64_t underruns = 0;
	double p50 = 0;
	double p99 = 0;
	double max = 0;
	double reported = 0;
	size_t cycles = 0;
};

// One run at `period` frames: a server, the bench's clients, velmor-run
// between them. False, with the reason on standard error, when it could not
// be measured.
bool run_once(int period, double seconds, int sinks, bench_row* row) {
	row->period = period;
	// Real-time scheduling where the machine grants it, as users run JACK.
	jack_server_options options;
	options.rate = kRate;
	options.period = period;
	options.realtime = true;
	auto server = std::make_unique<JackServer>(options);
	bool realtime = server->Running();
	if (!realtime) {
		server.reset();
		options.realtime = false;
		server = std::make_unique<JackServer>(options);
	}
	if (!server->Running()) {
		fprintf(stderr, "velmor-jack-bench: no JACK server: %s\n",
		        server->Failure().c_str());
		return false;
	}
	row->realtime = realtime;
	feeder feed_client;
	probe probe_client;
	feed_client.client = open_client(server->Name(), "feeder");
	probe_client.client = open_client(server->Name(), "probe");
	if (feed_client.client == nullptr || probe_client.client == nullptr) {
		fprintf(stderr, "velmor-jack-bench: cannot open the bench's clients\n");
		return false;
	}
	feed_client.port =
	    jack_port_register(feed_client.client, "feed", JACK_DEFAULT_AUDIO_TYPE,
	                       JackPortIsOutput, 0);
	for (int i = 0; i < sinks; i++) {
		std::string name = "in_" + std::to_string(i + 1);
		probe_client.ports.push_back(
		    jack_port_register(probe_client.client, name.c_str(),
		                       JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
	}
	probe_client.distances.resize(size_t((seconds + 30) * kRate / period) + 16);
	jack_set_process_callback(feed_client.client, feed, &feed_client);
	jack_set_process_callback(probe_client.client, listen, &probe_client);
	jack_set_xrun_callback(probe_client.client, count_xrun, &probe_client);
	jack_activate(feed_client.client);
	jack_activate(probe_client.client);

	char secondsText[32];
	snprintf(secondsText, sizeof(secondsText), "%g", seconds);
	std::vector<std::string> args = {VELMOR_RUN_PATH,
	                                 "--jack-server",
	                                 server->Name(),
	                                 "--jack-client",
	                                 "velmor",
	                                 "--input",
	                                 "jack:feeder:feed",
	                                 "--seconds",
	                                 secondsText,
	                                 "--frames-per-buffer",
	                                 std::to_string(period)};
	for (int i = 0; i < sinks; i++) {
		args.push_back("--output");
		args.push_back("jack:probe:in_" + std::to_string(i + 1));
	}
	std::vector<char*> childArgv;
	for (std::string& arg : args)
		childArgv.push_back(arg.data());
	childArgv.push_back(nullptr);
	// Its summary is read; what it says on standard error (the node's
	// lines) is shown only when it fails.
	char outPath[] = "/tmp/velmor-jack-bench-XXXXXX";
	char errPath[] = "/tmp/velmor-jack-bench-XXXXXX";
	int outFD = mkstemp(outPath);
	int errFD = mkstemp(errPath);
	pid_t child = fork();
	if (child == 0) {
		dup2(outFD, STDOUT_FILENO);
		dup2(errFD, STDERR_FILENO);
		execv(VELMOR_RUN_PATH, childArgv.data());
		_exit(127);
	}
	// Halfway through, the latency JACK reports on the probe's ports: the
	// capture latency of what feeds them, which is what velmor-run reports
	// as added on its way from the feeder's port.
	jack_nframes_t reported = 0;
	int status = 0;
	bool ended = false;
	// (after velmor-run's start, which takes up to a second or two).
	const double halfway = seconds / 2 + std::min(2.0, seconds / 4);
	for (double waited = 0; waited < halfway; waited += 0.05) {
		if (waitpid(child, &status, WNOHANG) == child) {
			ended = true;
			break;
		}
		usleep(50000);
	}
	for (jack_port_t* port : probe_client.ports) {
		jack_latency_range_t range;
		jack_port_get_latency_range(port, JackCaptureLatency, &range);
		reported = std::max(reported, range.max);
	}
	if (!ended)
		waitpid(child, &status, 0);
	close(outFD);
	close(errFD);
	std::string summary = read_text(outPath);
	std::string errors = read_text(errPath);
	unlink(outPath);
	unlink(errPath);

	jack_deactivate(probe_client.client);
	jack_deactivate(feed_client.client);
	int64_t benchXruns = probe_client.xruns.load();
	jack_client_close(probe_client.client);
	jack_client_close(feed_client.client);

	const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	// VELMOR_JACK_BENCH_SUMMARY=1: velmor-run's own summary too, on
	// standard error (its timing and JACK lines say where the time went).
	const char* show = getenv("VELMOR_JACK_BENCH_SUMMARY");
	if (show != nullptr && strcmp(show, "1") == 0 &&
	    (exitStatus == 0 || exitStatus == 4))
		fprintf(stderr, "%s", summary.c_str());
	// Status 4: buffers came late and were dropped (the row counts them);
	// anything else is a failure of the run.
	if (exitStatus != 0 && exitStatus != 4) {
		fprintf(stderr, "velmor-jack-bench: velmor-run ended with %d:\n%s%s",
		        exitStatus, summary.c_str(), errors.c_str());
		return false;
	}
	std::vector<int32_t> distances(probe_client.distances.begin(),
	                               probe_client.distances.begin() +
	                                   long(probe_client.count.load()));
	if (distances.empty()) {
		fprintf(stderr, "velmor-jack-bench: nothing came through\n%s",
		        summary.c_str());
		return false;
	}
	std::sort(distances.begin(), distances.end());
	auto at = [&](double share) {
		size_t index = std::min(distances.size() - 1,
		                        size_t(share * double(distances.size())));
		return distances[index] * 1000.0 / kRate;
	};
	row->xruns = benchXruns;
	row->xrunsSeen = summary_value(summary, "jack source", "xruns ");
	row->late = summed(summary, "jack sink", "late ");
	row->dropped = summary_value(summary, "node: Velmor", "us, ");
	row->underruns = summary_value(summary, "jack source", "underruns ");
	row->p50 = at(0.5);
	row->p99 = at(0.99);
	row->max = distances.back() * 1000.0 / kRate;
	row->reported = reported * 1000.0 / kRate;
	row->cycles = distances.size();
	printf("jack: source -> Velmor -> %d sinks, %s, period %d frames "
	       "(%.2f ms) at %d Hz, %g s: xruns %" PRId64 " (server, seen by "
	       "velmor-run %" PRId64 "), late %" PRId64 " (dropped by the node %"
	       PRId64 "), underruns %" PRId64
	       "; callback to last sink's callback p50 %.2f ms, p99 %.2f ms, "
	       "max %.2f ms, reported on the ports %.2f ms (%zu cycles)\n",
	       sinks,
	       realtime ? "server asked for real time" : "server without real time",
	       period, period * 1000.0 / kRate, kRate, seconds, row->xruns,
	       row->xrunsSeen, row->late, row->dropped, row->underruns, row->p50,
	       row->p99, row->max, row->reported, row->cycles);
	fflush(stdout);
	return true;
}

// "64,128,256" into its numbers; empty when any is not one.
std::vector<int> parse_periods(const char* text) {
	std::vector<int> periods;
	std::istringstream items(text);
	std::string item;
	while (std::getline(items, item, ',')) {
		char* end = nullptr;
		long value = std::strtol(item.c_str(), &end, 10);
		if (item.empty() || *end != '\0' || value < 16 || value > 8192)
			return {};
		periods.push_back(int(value));
	}
	return periods;
}

} // namespace

int main(int argc, char** argv) {
	double seconds = 30;
	std::vector<int> periods = {128};
	int sinks = 8;
	bool busy = false;
	bool usage = false;
	for (int i = 1; i < argc; i++) {
		const bool value = i + 1 < argc;
		if (strcmp(argv[i], "--busy") == 0)
			busy = true;
		else if (strcmp(argv[i], "--seconds") == 0 && value)
			seconds = atof(argv[++i]);
		else if ((strcmp(argv[i], "--period") == 0 ||
		          strcmp(argv[i], "--periods") == 0) &&
		         value)
			periods = parse_periods(argv[++i]);
		else if (strcmp(argv[i], "--sinks") == 0 && value)
			sinks = atoi(argv[++i]);
		else
			usage = true;
	}
	if (usage || seconds <= 0 || periods.empty() || sinks < 1 || sinks > 32) {
		fprintf(stderr, "usage: velmor-jack-bench [--seconds S] [--periods "
		                "FRAMES[,FRAMES...]] [--sinks 1..32] [--busy]\n");
		return 2;
	}
	jack_set_error_function(quiet);
	jack_set_info_function(quiet);

	const int processors = int(std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1));
	std::unique_ptr<busy_loops> loops;
	if (busy)
		loops = std::make_unique<busy_loops>(processors);
	std::vector<bench_row> rows;
	for (int period : periods) {
		bench_row row;
		if (!run_once(period, seconds, sinks, &row))
			return 1;
		rows.push_back(row);
	}
	loops.reset();

	// The figures side by side, one line a period.
	printf("\nsource -> Velmor -> %d JACK sinks, %g s a period, %s\n", sinks,
	       seconds,
	       busy ? ("every core busy (" + std::to_string(processors) +
	               " busy loops)")
	                  .c_str()
	            : "no load of the bench's own");
	printf("period  p50 ms  p99 ms  max ms  reported ms  p99/period  xruns  "
	       "late  dropped  underruns\n");
	for (const bench_row& row : rows)
		printf("%6d  %6.2f  %6.2f  %6.2f  %11.2f  %10.2f  %5" PRId64
		       "  %4" PRId64 "  %7" PRId64 "  %9" PRId64 "\n",
		       row.period, row.p50, row.p99, row.max, row.reported,
		       row.p99 / (row.period * 1000.0 / kRate), row.xruns, row.late,
		       row.dropped, row.underruns);
	return 0;
}
