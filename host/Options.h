// velmor-run's command line: what a job is made of, and how it is read from
// argv (with CLI11). Main thread only.
#pragma once

#include <string>
#include <vector>

#include "JackOptions.h"
#include "MediaNode.h"
#include "SrtOptions.h"

namespace CLI {
class App;
class Validator;
} // namespace CLI

// Exit statuses of velmor-run.
enum {
	kExitOK = 0,
	kExitFailure = 1,
	kExitUsage = 2,
	kExitFile = 3,
	kExitStreamLost = 4,
	// The JACK server went away during the run.
	kExitJackGone = 5,
	kExitSigInt = 130,
	kExitSigTerm = 143,
};

struct sink_options {
	// A file to write, or empty for a checksum sink.
	std::string path;
	bigtime_t latency = 0;
	bool playOut = false;
	// A JACK sink (path is then "jack[:PORT,…]"): the ports to play to,
	// empty for the server's physical playback ports.
	bool jack = false;
	std::vector<std::string> jackPorts;
	// An SRT sink (path is then "srt://…"), caller or rendezvous.
	bool srt = false;
	srt_endpoint srtPeer;
};

struct job_options {
	// A sound file to stream, or empty for the tone.
	std::string input;
	double toneFrequency = 440;
	double seconds = 10;
	int32 rate = 44100;
	int32 channels = 2;
	int32 framesPerBuffer = 1024;
	// Files first, in the order given, then the checksum sinks.
	std::vector<sink_options> sinks;
	BMediaNode::run_mode runMode = BMediaNode::B_OFFLINE;
	std::string modeName = "offline";
	// Empty: the add-on built beside velmor-run.
	std::string addOnPath;
	bool describe = false;
	bool quiet = false;
	// The kit's own debug lines on standard error.
	bool verbose = false;
	// velmor-run serve NAME: the Velmor node is published under this name
	// for other programs of the media services to attach to.
	std::string publishName;
	// The libsndfile major type of -i - and -o - (--type), or 0.
	int pipeType = 0;
	jack_options jack;
	srt_options srt;
};

// The job's options as they are read, before they make a job_options.
struct job_arguments {
	std::vector<std::string> outputs;
	// -1: none given (3 checksum sinks when there is no --output).
	int32 nullSinks = -1;
	std::string latencyText;
	bool playOut = false;
	std::string mode = "offline";
	bool play = false;
	// --type EXT, for -i - and -o -.
	std::string pipeType;
};

// Adds the job's options to `app`: the main program's and serve's.
void add_job_options(CLI::App& app, job_options* options,
                     job_arguments* arguments);
// After `app` was parsed: checks what its options say together and makes
// the sinks. Returns -1 when the job should run, or kExitUsage after
// printing a one-line error to standard error.
int finish_job_options(const CLI::App& app, job_arguments& arguments,
                       job_options* options);

// Prints "velmor-run: MESSAGE (see --help)" on standard error and returns
// kExitUsage.
int usage_error(const std::string& message);
// Refuses NaN and the infinities, which every range check lets through or
// which mean nothing as a frequency or a length. For every floating-point
// option.
const CLI::Validator& finite_number();
