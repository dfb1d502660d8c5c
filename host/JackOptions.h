// velmor-run's JACK options: `--input jack[:PORT,…]`, `--output
// jack[:PORT,…]`, `--play`, `--jack-server`, `--jack-client`, and what a
// JACK endpoint changes in the rest of the command line. Main thread.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}
struct job_options;

struct jack_options {
	// Record from JACK: the ports to record from, empty for the server's
	// physical capture ports.
	bool input = false;
	std::vector<std::string> inputPorts;
	// Empty: the default server ($JACK_DEFAULT_SERVER, else "default").
	std::string server;
	std::string client = "velmor";
	// Whether --seconds and --rate were given (a JACK recording without
	// --seconds lasts until Ctrl-C; the tone takes the server's rate unless
	// told otherwise).
	bool secondsGiven = false;
	bool rateGiven = false;
	bool framesGiven = false;
	// --no-resample: a stream of another rate than the server's is refused
	// instead of converted at the JACK sinks.
	bool noResample = false;
	// --tolerate-xruns: xruns, late buffers and gaps at the JACK endpoints
	// are told but do not fail the run.
	bool tolerateXruns = false;
	// --rate with --input jack: the stream's rate, which the JACK source
	// converts to from the server's; 0 for the server's own.
	int inputRate = 0;
};

// Whether an --input or --output value names JACK: "jack" or "jack:…".
bool is_jack_endpoint(const std::string& value);
// The ports of "jack:A,B": {"A", "B"}; none for "jack".
std::vector<std::string> jack_endpoint_ports(const std::string& value);
// Whether the job has any JACK endpoint.
bool uses_jack(const job_options& options);

// Adds --play, --jack-server and --jack-client to `app`. `play` is set by
// --play.
void add_jack_options(CLI::App& app, jack_options* options, bool* play);
// After parsing, with the sinks made: marks the JACK endpoints and checks
// what goes with them. Returns -1 when the job may run, or kExitUsage after
// printing a one-line error.
int check_jack_options(const CLI::App& app, job_options* options);
