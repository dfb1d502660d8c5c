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
// Usage: velmor-jack-bench [--seconds S] [--period FRAMES] [--sinks N]
// Main thread; the two clients' process callbacks run on JACK's threads and
// only write to arrays made beforehand.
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

} // namespace

int main(int argc, char** argv) {
	double seconds = 30;
	int period = 128;
	int sinks = 8;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--seconds") == 0)
			seconds = atof(argv[i + 1]);
		else if (strcmp(argv[i], "--period") == 0)
			period = atoi(argv[i + 1]);
		else if (strcmp(argv[i], "--sinks") == 0)
			sinks = atoi(argv[i + 1]);
	}
	if (seconds <= 0 || period < 16 || sinks < 1 || sinks > 32) {
		fprintf(stderr, "usage: velmor-jack-bench [--seconds S] [--period "
		                "FRAMES] [--sinks 1..32]\n");
		return 2;
	}
	jack_set_error_function(quiet);
	jack_set_info_function(quiet);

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
		return 1;
	}

	feeder feed_client;
	probe probe_client;
	feed_client.client = open_client(server->Name(), "feeder");
	probe_client.client = open_client(server->Name(), "probe");
	if (feed_client.client == nullptr || probe_client.client == nullptr) {
		fprintf(stderr, "velmor-jack-bench: cannot open the bench's clients\n");
		return 1;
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
	for (double waited = 0; waited < seconds / 2 + 2; waited += 0.05) {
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
		return 1;
	}
	std::vector<int32_t> distances(probe_client.distances.begin(),
	                               probe_client.distances.begin() +
	                                   long(probe_client.count.load()));
	if (distances.empty()) {
		fprintf(stderr, "velmor-jack-bench: nothing came through\n%s",
		        summary.c_str());
		return 1;
	}
	std::sort(distances.begin(), distances.end());
	auto at = [&](double share) {
		size_t index = std::min(distances.size() - 1,
		                        size_t(share * double(distances.size())));
		return distances[index] * 1000.0 / kRate;
	};
	printf("jack: source -> Velmor -> %d sinks, %s, period %d frames "
	       "(%.2f ms) at %d Hz, %g s: xruns %" PRId64 " (server, seen by "
	       "velmor-run %" PRId64 "), late %" PRId64 " (dropped by the node %"
	       PRId64 "), underruns %" PRId64
	       "; callback to last sink's callback p50 %.2f ms, p99 %.2f ms, "
	       "max %.2f ms, reported on the ports %.2f ms (%zu cycles)\n",
	       sinks,
	       realtime ? "server asked for real time" : "server without real time",
	       period, period * 1000.0 / kRate, kRate, seconds, benchXruns,
	       summary_value(summary, "jack source", "xruns "),
	       summed(summary, "jack sink", "late "),
	       summary_value(summary, "node: Velmor", "us, "),
	       summary_value(summary, "jack source", "underruns "), at(0.5),
	       at(0.99), distances.back() * 1000.0 / kRate,
	       reported * 1000.0 / kRate, distances.size());
	return 0;
}
