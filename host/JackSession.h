// What velmor-run does with JACK for one run: the client, its clock as the
// graph's time source, the JACK source and sinks (their ports, how those
// are connected, their nodes), the wait for the sinks to play out, and the
// summary lines. Job calls it at each step when the job has a JACK
// endpoint. Main thread; the nodes run on their own control threads and
// the endpoints' halves on JACK's real-time thread.
//
// The session outlives the Job: the nodes use its clock and its client, and
// are released before it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "JackClient.h"
#include "JackSink.h"
#include "JackSource.h"
#include "JackTimeSource.h"
#include "Options.h"
#include "StreamTally.h"

class JackSession {
public:
	// Connects to the server the options name and fits the options to it
	// (the tone takes the server's rate unless --rate was given). Returns
	// kExitOK, or kExitFile when no server runs (JACK is never asked to
	// start one) and kExitFailure when it refuses us, with `*error` set.
	static int Open(job_options* options, std::unique_ptr<JackSession>* out,
	                std::string* error);
	~JackSession();

	bool HasInput() const { return fOptions.input; }
	// The notes gathered so far, for the job to print; none after.
	std::vector<std::string> TakeNotes() { return std::move(fNotes); }
	BTimeSource* Clock() const { return fClock.get(); }
	bool ServerGone() const { return fClient->ServerGone(); }
	std::string GoneReason() const;

	// The JACK source's format, tally and summary label, for a recording
	// of `seconds` (unless it lasts until Ctrl-C). kExitOK, or kExitFailure
	// with `*error` (no ports to record from).
	int OpenSource(double seconds, int32 framesPerBuffer, media_format* format,
	               std::shared_ptr<SourceTally>* tally, std::string* label,
	               std::string* error);
	// Registers the ports of one JACK sink for a stream of `format`, and
	// gives its label and its index for MakeSink. kExitOK, or kExitFailure
	// with `*error`.
	int AddSink(const sink_options& options, const media_format& format,
	            std::string* label, int* index, std::string* error);
	// Once every endpoint is added: activates the client and connects the
	// ports. kExitOK, or kExitFailure (or kExitJackGone) with `*error`.
	int Start(std::string* error);

	// The nodes, for the roster to register.
	BMediaNode* MakeSource(const media_format& format,
	                       std::shared_ptr<SourceTally> tally);
	BMediaNode* MakeSink(int index, std::shared_ptr<StreamTally> tally);

	// On Ctrl-C: a recording from JACK without --seconds ends there, as a
	// whole stream. Returns whether it did.
	bool EndInputOnInterrupt();
	// After the stream's end: waits until the JACK sinks have played all
	// they were given, the server went away, or `timeout` µs passed.
	void WaitForPlayback(bigtime_t timeout);

	// Summary lines, one for the client and one for each endpoint.
	void PrintSummary() const;
	// What the JACK endpoints lost or had late during the stream (xruns,
	// buffers a sink got too late or had no room for, silence a source put
	// in for what did not come), in a few words; empty when nothing.
	std::string Trouble() const;
	bool TolerateXruns() const { return fOptions.tolerateXruns; }

private:
	struct sink_entry {
		std::shared_ptr<JackPlayback> playback;
		std::vector<std::string> targets;
		std::shared_ptr<StreamTally> tally;
		JackSink* node = NULL;
		// The stream's rate, which the sink converts to the server's.
		double streamRate = 0;
		int64 bufferFrames = 0;
	};

	JackSession(const jack_options& options,
	            std::unique_ptr<JackClient> client);
	// The latency the stream adds, as the endpoints report it on their
	// ports: for the summary of the source and of a sink.
	std::string StreamDelayText() const;
	std::string AddedText(jack_nframes_t playbackLatency) const;
	std::string Connections(const std::vector<std::string>& ours,
	                        const std::vector<std::string>& theirs,
	                        const char* arrow) const;

	jack_options fOptions;
	// What AddSink has to say (a stream converted to the server's rate).
	std::vector<std::string> fNotes;
	std::unique_ptr<JackClient> fClient;
	std::unique_ptr<JackTimeSource> fClock;
	std::shared_ptr<JackCapture> fCapture;
	std::vector<std::string> fCaptureFrom;
	std::shared_ptr<SourceTally> fSourceTally;
	bool fUnbounded = false;
	std::vector<sink_entry> fSinks;
	// The server's xruns when the stream started.
	int64 fXrunsBefore = 0;
};
