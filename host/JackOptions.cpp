// velmor-run's JACK options; see JackOptions.h. Main thread.
#include "JackOptions.h"

#include <cstdio>

#include <CLI/CLI.hpp>

#include "Options.h"

namespace {

int jack_usage_error(const std::string& message) {
	fprintf(stderr, "velmor-run: %s (see --help)\n", message.c_str());
	return kExitUsage;
}

} // namespace

// The search from position 0 matches only a prefix, so "jack:" and "jack:system:playback_1" count
// while "jackal" or a file called "my-jack" stay ordinary paths.
bool is_jack_endpoint(const std::string& value) {
	return value == "jack" || value.rfind("jack:", 0) == 0;
}

// "jack" and a bare "jack:" have at most five characters and give an empty list, which the callers
// read as the server's physical ports.
std::vector<std::string> jack_endpoint_ports(const std::string& value) {
	std::vector<std::string> ports;
	if (value.size() <= 5)
		return ports;
	std::string list = value.substr(5);
	size_t at = 0;
	// For the list "A,B" the passes take "A" at 0 and "B" at 2, then `at` becomes 4 and the loop
	// ends. `at` may equal the size after a trailing comma; substr is still valid there and gives
	// an empty name, which is dropped.
	while (at <= list.size()) {
		size_t comma = list.find(',', at);
		if (comma == std::string::npos)
			comma = list.size();
		std::string port = list.substr(at, comma - at);
		if (!port.empty())
			ports.push_back(port);
		at = comma + 1;
	}
	return ports;
}

// Reads the marks that check_jack_options sets, not the endpoint strings, so it is of use only
// after that function has marked the endpoints.
bool uses_jack(const job_options& options) {
	if (options.jack.input)
		return true;
	for (const sink_options& sink : options.sinks) {
		if (sink.jack)
			return true;
	}
	return false;
}

void add_jack_options(CLI::App& app, jack_options* options, bool* play) {
	app.add_flag("--play", *play,
	             "Play the stream to JACK, to the system's playback ports: "
	             "the same as --output jack");
	app.add_option("--jack-server", options->server,
	               "The JACK server to use (default: $JACK_DEFAULT_SERVER, "
	               "else 'default'); velmor-run never starts one");
	app.add_option("--jack-client", options->client,
	               "The name of velmor-run's JACK client (default velmor)");
	app.add_flag("--no-resample", options->noResample,
	             "Refuse a stream of another rate than the JACK server's "
	             "(and --rate with --input jack) instead of converting it "
	             "at the JACK endpoints");
	app.add_flag("--tolerate-xruns", options->tolerateXruns,
	             "Xruns, late buffers and gaps at the JACK endpoints are told "
	             "but do not fail the run (without it they make the exit "
	             "status 4; the files are written either way)");
}

int check_jack_options(const CLI::App& app, job_options* options) {
	jack_options& jack = options->jack;
	// Counts tell an option given on the command line from a default value, which the option's
	// variable alone could not show.
	jack.secondsGiven = app.count("--seconds") > 0;
	jack.rateGiven = app.count("--rate") > 0;
	jack.framesGiven = app.count("--frames-per-buffer") > 0;
	if (is_jack_endpoint(options->input)) {
		jack.input = true;
		if (jack.rateGiven)
			jack.inputRate = options->rate;
		jack.inputPorts = jack_endpoint_ports(options->input);
		// The size test separates "jack:", which means the physical ports, from something like
		// "jack:,", where a list was begun but holds no name.
		if (options->input.size() > 5 && jack.inputPorts.empty())
			return jack_usage_error("--input " + options->input +
			                        ": no port named");
	} else if (!options->input.empty() && jack.secondsGiven &&
	           !is_srt_endpoint(options->input)) {
		// Reached only for an input that is neither empty, JACK nor SRT; --seconds with the tone
		// or a JACK recording passes.
		return jack_usage_error(
		    "--seconds: an input file plays to its end (--seconds is for "
		    "the tone and for recording from JACK)");
	}
	for (sink_options& sink : options->sinks) {
		if (!is_jack_endpoint(sink.path))
			continue;
		sink.jack = true;
		sink.jackPorts = jack_endpoint_ports(sink.path);
		if (sink.path.size() > 5 && sink.jackPorts.empty())
			return jack_usage_error("--output " + sink.path +
			                        ": no port named");
	}
	// The name defaults to "velmor", so it is empty only when an empty one was set; this is
	// refused even if no JACK endpoint is used.
	if (jack.client.empty())
		return jack_usage_error("--jack-client: empty name");
	// Must follow the marking above. Going by counts, the JACK options are refused here even when
	// given with their default values.
	if (!uses_jack(*options)) {
		if (app.count("--jack-server") > 0 || app.count("--jack-client") > 0 ||
		    app.count("--no-resample") > 0 || app.count("--tolerate-xruns") > 0)
			return jack_usage_error(
			    "--jack-server, --jack-client, --no-resample and "
			    "--tolerate-xruns need a JACK endpoint (--input jack, "
			    "--output jack or --play)");
		return -1;
	}
	// A JACK endpoint runs at the pace of the server's clock.
	if (app.count("--mode") == 0) {
		// Replaces whatever mode the job held by default; a mode given explicitly is kept unless
		// it is offline.
		options->runMode = BMediaNode::B_DECREASE_PRECISION;
		options->modeName = "realtime";
	} else if (options->runMode == BMediaNode::B_OFFLINE) {
		return jack_usage_error(
		    "--mode offline: a JACK endpoint runs in real time on the JACK "
		    "clock; give another mode or none");
	}
	return -1;
}
