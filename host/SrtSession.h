// What velmor-run does with SRT for one run: the source's peer (connected,
// or waited for as a listener), the caller sinks (connected before the
// graph is built, so that an unreachable peer fails the run at once), the
// listeners, which give every caller that connects its own sink on the
// Velmor node's open output while the stream runs and let it go when it
// leaves or stalls, the wait for the sinks to send all they were given, and
// the summary lines. Job calls it at each step when the job has an SRT
// endpoint. Main thread; the nodes run on their own control threads, and
// meet libsrt's threads only through its non-blocking calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MediaNode.h"
#include "Options.h"
#include "SignalWatcher.h"
#include "SrtSink.h"
#include "SrtSource.h"
#include "StreamTally.h"

class BTimeSource;

class SrtSession {
public:
	// Starts libsrt. Always kExitOK.
	static int Open(const job_options& options,
	                std::unique_ptr<SrtSession>* out);
	~SrtSession();

	bool HasInput() const { return fOptions.input; }

	// Connects to the input's peer, or waits as a listener for one to call
	// (until a signal), and gives the source's format (from --rate,
	// --channels and --sample-kind), tally and label. kExitOK, kExitFile
	// (unreachable, refused, port in use) or the signal's status, with
	// `*error` set.
	int OpenSource(const job_options& options, SignalWatcher& signals,
	               media_format* format, std::shared_ptr<SourceTally>* tally,
	               std::string* label, std::string* error);
	// Connects one caller or rendezvous sink and gives its label and its
	// index for MakeSink. kExitOK, or kExitFile with `*error`.
	int AddSink(const sink_options& options, std::string* label, int* index,
	            std::string* error);
	// Binds and listens on every listener. kExitOK, or kExitFile with
	// `*error` (a port in use).
	int OpenListeners(std::string* error);

	// The nodes, for the roster to register.
	BMediaNode* MakeSource(const media_format& format,
	                       std::shared_ptr<SourceTally> tally);
	BMediaNode* MakeSink(int index, std::shared_ptr<StreamTally> tally);

	// While the stream runs: gives every new caller of the listeners a sink
	// on `velmor`'s open output, running on `clock` in `mode`, and lets go
	// of the callers that left or stalled.
	void Serve(const media_node& velmor, const media_format& format,
	           BTimeSource* clock, BMediaNode::run_mode mode);
	// On Ctrl-C: an SRT input without --seconds ends there, as a whole
	// stream. Returns whether it did.
	bool EndInputOnInterrupt();
	// Stops taking callers and lets go of all of them; before the Velmor
	// node is released.
	void ReleaseCallers(const media_node& velmor);
	// After the stream's end: waits until every sink's peer has what it was
	// given, or `timeout` µs passed, then records in each caller sink's
	// tally what its peer lost.
	void FinishSending(bigtime_t timeout);

	// Summary lines, one for each SRT peer.
	void PrintSummary() const;

private:
	struct sink_entry {
		srt_endpoint endpoint;
		SRTSOCKET socket = SRT_INVALID_SOCK;
		bigtime_t latency = 0;
		std::shared_ptr<StreamTally> tally;
		SrtSink* node = NULL;
		srt_peer_stats stats;
		int64 refused = 0;
	};
	struct caller_entry {
		int number = 0;
		int listener = 0;
		std::string address;
		std::string streamid;
		SRTSOCKET socket = SRT_INVALID_SOCK;
		std::shared_ptr<StreamTally> tally;
		SrtSink* node = NULL;
		media_node mediaNode;
		media_output from;
		media_input to;
		bool connected = false;
		// Why it was let go; empty while it is served.
		std::string ended;
		srt_peer_stats stats;
		int64 refused = 0;
		int64 lastLoss = 0;
		bigtime_t stalledSince = 0;
	};

	explicit SrtSession(const srt_options& options);
	void AddCaller(int listener, SRTSOCKET socket, const std::string& address,
	               const media_node& velmor, const media_format& format,
	               BTimeSource* clock, BMediaNode::run_mode mode);
	void LetGo(caller_entry& caller, const media_node& velmor,
	           const std::string& why);
	static bigtime_t LatencyOf(SRTSOCKET socket, bool sending);

	srt_options fOptions;
	SRTSOCKET fInputSocket = SRT_INVALID_SOCK;
	std::string fInputLabel;
	std::shared_ptr<SourceTally> fSourceTally;
	SrtSource* fSource = NULL;
	srt_peer_stats fSourceStats;
	int64 fSourcePartial = 0;
	std::vector<sink_entry> fSinks;
	std::vector<SRTSOCKET> fListeners;
	std::vector<caller_entry> fCallers;
	int fCallersSeen = 0;
	int fCallersTurnedAway = 0;
	int fCallersForgotten = 0;
};
