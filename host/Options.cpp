// The job's options on velmor-run's command line (the main program's and
// serve's), read with CLI11; see Options.h. Main thread.
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "SoundFile.h"
#include "VelmorVersion.h"

namespace {

// The limit for all sinks together: files, JACK and SRT endpoints and checksum sinks. --null is
// held to it alone while parsing, and the sum is checked in finish_job_options.
constexpr int32 kMaxSinks = 64;

// Pairs a word accepted by --mode with the kit's run mode. Two words may stand for the same mode.
struct mode_name {
	const char* name;
	BMediaNode::run_mode mode;
};

// "realtime" is the plain real-time mode: the clock rules, and a buffer that
// comes too late is dropped rather than played late.
const mode_name kModes[] = {
    {"offline", BMediaNode::B_OFFLINE},
    {"realtime", BMediaNode::B_DECREASE_PRECISION},
    {"recording", BMediaNode::B_RECORDING},
    {"increase-latency", BMediaNode::B_INCREASE_LATENCY},
    {"decrease-latency", BMediaNode::B_DECREASE_PRECISION},
    {"drop-data", BMediaNode::B_DROP_DATA},
};

// In µs, so 10 seconds.
constexpr int64 kMaxSinkLatency = 10000000;

// "--sink-latency 100,200": whole numbers of µs, comma-separated, none
// empty. Returns an empty string, or what is wrong.
std::string parse_latencies(const std::string& text,
                            std::vector<int64>* latencies) {
	// Starts afresh, so the result holds this text's values alone. After an error it may hold the
	// values before the bad one, and the caller must not use them.
	latencies->clear();
	size_t begin = 0;
	for (;;) {
		// With "100,200" the first round takes "100" up to the comma and the second takes "200" to
		// the end. "100," leaves an empty second item, which is refused.
		size_t end = text.find(',', begin);
		std::string item = text.substr(
		    begin, end == std::string::npos ? std::string::npos : end - begin);
		// Must come before strtoll, which reads an empty string as 0 and stops at its end, so that
		// "100,,200" would pass.
		if (item.empty())
			return "--sink-latency: an empty value in '" + text + "'";
		char* stop = NULL;
		// strtoll reports a number too large for it only through errno and does not clear an older
		// error, so errno is reset first. `stop` catches text after the number, as in "10ms".
		errno = 0;
		long long value = strtoll(item.c_str(), &stop, 10);
		if (*stop != '\0' || errno != 0 || value < 0 ||
		    value > kMaxSinkLatency) {
			return "--sink-latency: '" + item +
			       "' is not a latency in µs (0 to " +
			       std::to_string(kMaxSinkLatency) + ")";
		}
		latencies->push_back(value);
		if (end == std::string::npos)
			return std::string();
		begin = end + 1;
	}
}

} // namespace

// Returns the exit status, so that a caller can report and leave in one statement.
int usage_error(const std::string& message) {
	fprintf(stderr, "velmor-run: %s (see --help)\n", message.c_str());
	return kExitUsage;
}

// Follows CLI11's rule for validators: an empty string means valid, other text is the error. The
// object is static, so the returned reference stays good for the whole run.
const CLI::Validator& finite_number() {
	static const CLI::Validator finite(
	    [](const std::string& text) {
		    char* end = NULL;
		    double value = strtod(text.c_str(), &end);
		    // strtod accepts "nan" and "inf", hence isfinite. A NaN is neither below nor above a
		    // bound, so a range check alone could let it through.
		    if (end == text.c_str() || !std::isfinite(value))
			    return std::string("not a finite number: ") + text;
		    return std::string();
	    },
	    "FINITE");
	return finite;
}

// Declares the options and the checks that concern one value alone; those that compare options
// wait for finish_job_options. CLI11 writes through references while parsing, so `options` and
// `arguments` must outlive the parse.
void add_job_options(CLI::App& app, job_options* options,
                     job_arguments* arguments) {
	CLI::Option* input = app.add_option(
	    "--input,-i", options->input,
	    "Stream this sound file (any type libsndfile reads) instead of the "
	    "tone; jack[:PORT,...] records from JACK (default: the system's "
	    "capture ports); srt://HOST:PORT[?OPTIONS] receives over SRT");
	// An option added through this cannot be given together with --input. Those that also apply to
	// some kinds of input, such as --seconds and --rate, are added directly.
	auto toneOption = [&](const char* name, auto& value, const char* text) {
		return app.add_option(name, value, text)->excludes(input);
	};
	// Only a broad range is checked here. The real upper limit depends on --rate, which may come
	// later on the command line.
	toneOption("--tone", options->toneFrequency,
	           "Frequency of the tone in Hz (default 440)")
	    ->check(finite_number())
	    ->check(CLI::Range(0.001, 1e6));
	// Also how long a recording from JACK lasts.
	app.add_option("--seconds", options->seconds,
	               "Length of the tone, or of a recording from JACK, in "
	               "seconds (default 10 for the tone; a recording without it "
	               "lasts until Ctrl-C)")
	    ->check(finite_number())
	    ->check(CLI::Range(0.001, 86400.0));
	// Also the format of an SRT input; an input file has its own.
	app.add_option("--rate", options->rate,
	               "Sample rate of the tone, of --input srt://, or of --input "
	               "jack (converted from the server's), in Hz (default "
	               "44100)")
	    ->check(CLI::Range(1000, 768000));
	app.add_option("--channels", options->channels,
	               "Channels of the tone, or of --input srt:// (default 2)")
	    ->check(CLI::Range(1, 64));
	app.add_option("--frames-per-buffer", options->framesPerBuffer,
	               "Frames in each buffer (default 1024)")
	    ->check(CLI::Range(16, 65536));
	// Without allow_extra_args(false), an option that fills a vector would also take the words
	// after its value. Each -o takes exactly one, and several outputs need several -o.
	app.add_option(
	       "--output,-o", arguments->outputs,
	       "Write the stream to this file, in the type its extension names "
	       "(wav, flac, aiff, ogg, ...); jack[:PORT,...] plays to JACK "
	       "(default: the system's playback ports); srt://HOST:PORT[?OPTIONS] "
	       "sends over SRT, srt://:PORT?mode=listener to every caller; may "
	       "be repeated")
	    ->allow_extra_args(false);
	// The range keeps negative numbers from the user, which leaves a negative count free to mean
	// "not given" in finish_job_options.
	app.add_option(
	       "--null", arguments->nullSinks,
	       "Add this many checksum sinks (default 3 when no --output is "
	       "given, else 0)")
	    ->check(CLI::Range(0, kMaxSinks));
	// Read as one word and split here, so that every malformed list gets an
	// error that names this option.
	app.add_option(
	    "--sink-latency", arguments->latencyText,
	    "Latency each sink reports upstream, in µs: one value for every "
	    "sink, or a comma-separated list with one per sink (files first, "
	    "then checksum sinks); default 0");
	app.add_flag(
	    "--play-out", arguments->playOut,
	    "Sinks hold each buffer until its start time, as a device playing "
	    "in real time would");
	app.add_option(
	    "--mode", arguments->mode,
	    "Run mode: offline (default; as fast as the machine allows), "
	    "realtime, recording, increase-latency, decrease-latency or "
	    "drop-data (all of these run at real speed on the system clock)");
	app.add_option(
	    "--addon", options->addOnPath,
	    "The add-on to load (default: the one built beside velmor-run)");
	app.add_flag(
	    "--quiet,-q", options->quiet,
	    "Print no summary, progress, notes or node lines; errors only");
	app.add_flag("--verbose,-v", options->verbose,
	             "Also print the node's own lines and the kit's debug lines "
	             "on standard error (as VELMOR_DEBUG=1 does for the kit's)");
	add_jack_options(app, &options->jack, &arguments->play);
	add_srt_options(app, &options->srt);
	app.add_option("--type", arguments->pipeType,
	               "The sound file type (an extension: wav, aiff, au, flac, "
	               "...) of --input - (standard input; optional) or --output "
	               "- (standard output; required)");
}

// Call after the parse. It stops at the first thing wrong and returns that exit status, with
// `options` perhaps partly filled. The order matters: outputs are completed before they are
// counted, and --type is resolved before "-" is checked.
int finish_job_options(const CLI::App& app, job_arguments& arguments,
                       job_options* options) {
	std::vector<std::string>& outputs = arguments.outputs;
	const std::string& mode = arguments.mode;
	int32 nullSinks = arguments.nullSinks;
	std::vector<int64> latencies;
	// Acts as a last "-o jack". Added before anything looks at the outputs, it counts as a sink,
	// takes its place in the latency list and turns off the default checksum sinks.
	if (arguments.play)
		outputs.push_back("jack");

	// Asks whether the option was given, not whether its text is empty, so that an empty value is
	// reported and not ignored.
	if (app.count("--sink-latency") > 0) {
		std::string wrong = parse_latencies(arguments.latencyText, &latencies);
		if (!wrong.empty())
			return usage_error(wrong);
	}

	bool knownMode = false;
	for (const mode_name& known : kModes) {
		if (mode == known.name) {
			options->runMode = known.mode;
			// The word is kept beside the mode because "realtime" and "decrease-latency" share one
			// mode and could not be told apart afterwards.
			options->modeName = known.name;
			knownMode = true;
		}
	}
	if (!knownMode) {
		return usage_error("--mode: unknown mode '" + mode +
		                   "' (offline, realtime, recording, increase-latency, "
		                   "decrease-latency or drop-data)");
	}
	// A tone above half the sample rate cannot be represented. At 44100 Hz the highest allowed is
	// 22050 Hz, that value included. With an input no tone is made, so the test is skipped.
	if (options->input.empty() &&
	    options->toneFrequency > options->rate / 2.0) {
		char text[120];
		snprintf(text, sizeof(text),
		         "--tone: %g Hz is above half the sample rate (%g Hz)",
		         options->toneFrequency, options->rate / 2.0);
		return usage_error(text);
	}

	if (!arguments.pipeType.empty()) {
		bool piped = options->input == "-";
		for (const std::string& path : outputs)
			piped = piped || path == "-";
		if (!piped)
			return usage_error("--type: it names the type of -i - or -o -, "
			                   "and neither is given");
		// 0 stands for "no type", both as the answer for an unknown name and, in the check of "-"
		// below, for a missing --type.
		options->pipeType = sound_file_type_named(arguments.pipeType);
		if (options->pipeType == 0)
			return usage_error("--type: unknown sound file type '" +
			                   arguments.pipeType + "' (known: " +
			                   sound_file_known_extensions() + ")");
	}
	std::set<std::string> seen;
	// JACK and SRT endpoints are no file names, so they skip the tests for type and for being
	// given twice.
	for (const std::string& path : outputs) {
		if (is_jack_endpoint(path) || is_srt_endpoint(path))
			continue;
		if (path.empty())
			return usage_error("--output: empty file name");
		if (!seen.insert(path).second)
			return usage_error("--output: " + path + " is given twice");
		if (path == "-") {
			// Standard output has no extension to take the type from, unlike a named file.
			if (options->pipeType == 0)
				return usage_error("--output -: give the type of the sound "
				                   "on standard output with --type EXT");
			if (isatty(STDOUT_FILENO))
				return usage_error("--output -: standard output is a "
				                   "terminal; send it to a file or a pipe");
			continue;
		}
		// A folder is left to fail as a file that cannot be written.
		std::error_code error;
		// The error_code form of is_directory does not throw; a path that cannot be examined
		// simply counts as no folder.
		if (sound_file_type_for(path) == 0 &&
		    !std::filesystem::is_directory(path, error)) {
			return usage_error("--output: " + path +
			                   ": unknown sound file type (known: " +
			                   sound_file_known_extensions() + ")");
		}
	}
	// Any output, a JACK or SRT endpoint included, changes the default from 3 checksum sinks to
	// none.
	if (nullSinks < 0)
		nullSinks = outputs.empty() ? 3 : 0;
	int32 sinkCount = static_cast<int32>(outputs.size()) + nullSinks;
	// A served stream may have no sinks of its own: its consumers attach.
	if (sinkCount == 0 && options->publishName.empty())
		return usage_error("nothing to stream to: give --output or --null N");
	if (sinkCount > kMaxSinks) {
		return usage_error("at most " + std::to_string(kMaxSinks) +
		                   " sinks, not " + std::to_string(sinkCount));
	}
	// No value and a single value fit any number of sinks; a longer list must match exactly. Two
	// outputs with --null 1 need three values.
	if (latencies.size() > 1 &&
	    latencies.size() != static_cast<size_t>(sinkCount)) {
		return usage_error(
		    "--sink-latency: " + std::to_string(latencies.size()) +
		    " values for " + std::to_string(sinkCount) +
		    " sinks (give one, or one per sink)");
	}

	options->sinks.clear();
	// Outputs come first in the order given, then checksum sinks, which have an empty path. With
	// -o a.wav, --null 2 and latencies 100,200,300, a.wav gets 100 and the checksum sinks 200 and
	// 300.
	for (int32 i = 0; i < sinkCount; i++) {
		sink_options sink;
		if (i < static_cast<int32>(outputs.size()))
			sink.path = outputs[i];
		if (!latencies.empty())
			sink.latency = latencies.size() == 1 ? latencies[0] : latencies[i];
		sink.playOut = arguments.playOut;
		options->sinks.push_back(sink);
	}
	// Run last, when the sinks are in place. A negative status from the JACK check means to go on,
	// and the SRT check then gives the result; 0 or more is returned as it is.
	int status = check_jack_options(app, options);
	return status >= 0 ? status : check_srt_options(app, options);
}
