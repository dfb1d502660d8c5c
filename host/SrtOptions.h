// velmor-run's SRT options: `--input srt://…` and `--output srt://…` with
// the URI options SRT tools know (mode, latency, passphrase, pbkeylen,
// streamid, maxbw), `--sample-kind` for what an SRT input carries,
// `--srt-passphrase-file`, and what an SRT endpoint changes in the rest of
// the command line. Main thread.
//
// A passphrase in a URI is seen by every user of the machine in the process
// list; VELMOR_SRT_PASSPHRASE and --srt-passphrase-file give it unseen. No
// message, label or summary ever shows it.
#pragma once

#include <string>
#include <vector>

#include "SrtSocket.h"

namespace CLI {
class App;
}
struct job_options;

struct srt_options {
	// --input srt://…
	bool input = false;
	srt_endpoint inputPeer;
	// What the SRT input carries: B_AUDIO_FLOAT, _SHORT or _INT.
	uint32 sampleFormat = 0;
	std::string sampleKind = "float";
	// --output srt://:PORT?mode=listener: every caller gets its own output.
	std::vector<srt_endpoint> listeners;
	std::string passphraseFile;
	// A passphrase came in a URI (and so is in the process list).
	bool passphraseInUri = false;
};

// Whether an --input or --output value names SRT: "srt://…".
bool is_srt_endpoint(const std::string& value);
// Reads "srt://HOST:PORT?OPTIONS" into `*endpoint`; an empty string, or
// what is wrong (never the passphrase).
std::string parse_srt_uri(const std::string& uri, srt_endpoint* endpoint);
// The URI with its passphrase's value hidden, for messages.
std::string srt_uri_for_messages(const std::string& uri);
// Whether the job has any SRT endpoint.
bool uses_srt(const job_options& options);

// Once the command line is read: overwrites the passphrases of srt:// URIs
// in `argv`, so that the process list shows them no longer (it showed them
// until now: VELMOR_SRT_PASSPHRASE and --srt-passphrase-file never do).
void hide_srt_passphrases(int argc, char** argv);
// Adds --sample-kind and --srt-passphrase-file to `app`.
void add_srt_options(CLI::App& app, srt_options* options);
// After parsing, with the sinks made: reads the SRT endpoints, takes the
// listeners out of the sinks, gives every endpoint without a passphrase of
// its own the one of --srt-passphrase-file or VELMOR_SRT_PASSPHRASE, and
// checks what goes with them. Returns -1 when the job may run, or the
// status to exit with after printing a one-line error.
int check_srt_options(const CLI::App& app, job_options* options);
