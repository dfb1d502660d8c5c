// velmor-run's main job: open the files, load the add-on, build the graph
// source → Velmor → sinks through the roster, stream it to the end, take it
// apart, keep or discard the output files, and report. Also --describe.
// Main thread; the nodes run on their own control threads and are reached
// only through the roster, and their tallies.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AddOnLoader.h"
#include "HostSource.h"
#include "JackSession.h"
#include "Options.h"
#include "OutputLog.h"
#include "SignalWatcher.h"
#include "SoundFile.h"
#include "SrtSession.h"
#include "StreamTally.h"

// Runs the job and returns velmor-run's exit status.
int run_job(const job_options& options, SignalWatcher& signals);
// --describe: returns velmor-run's exit status.
int describe_add_on(const job_options& options);

class Job {
public:
	// `jack` and `srt`, when the job has JACK or SRT endpoints, must
	// outlive the Job.
	Job(const job_options& options, SignalWatcher& signals,
	    JackSession* jack = NULL, SrtSession* srt = NULL);
	~Job();

	int Run();

private:
	struct sink_record {
		sink_options options;
		std::string label;
		std::shared_ptr<StreamTally> tally;
		// Only for a file sink; the host commits or discards it once the
		// node is gone.
		std::shared_ptr<SoundFileWriter> file;
		BMediaNode* node = NULL;
		media_node mediaNode;
		media_output from;
		media_input to;
		bool connected = false;
		// The file took its final name.
		bool written = false;
		// A JACK sink's index in the JackSession, else -1.
		int jackSink = -1;
		// An SRT sink's index in the SrtSession, else -1.
		int srtSink = -1;
	};

	int OpenSource();
	// What the input file may not be: cut short, of a rate the stream
	// cannot carry, of too many channels.
	int CheckInputFile();
	int OpenSinks();
	// What an output file may not be: the input when the copy is not
	// exact, too small a type for the stream.
	int CheckOutputFile(SoundFileWriter& file);
	int BuildGraph();
	int ConnectSink(sink_record& sink);
	int Stream();
	void WaitForEnd();
	bool AnyFileError() const;
	// Whether a node's control thread ended because its control port broke
	// (BMediaEventLooper::ControlPortBroken): nothing reaches that node any
	// more, and the run ends. Sets fBrokenNode to its name.
	bool AnyNodeBroken();
	void TearDown();
	int Finish(int status);
	// Gives every output file its name, or none; false with the reason.
	bool CommitFiles(std::string* reason);
	// "a.wav, b.flac": the output files that took their names.
	std::string WrittenFiles() const;
	// Whether every sink received the whole stream: kExitOK, kExitFile or
	// kExitStreamLost, with the reason.
	int Verdict(std::string* reason) const;
	void PrintSummary(bool ok);
	void Fail(const std::string& reason);
	// Keeps a note for PrintNotes, unless --quiet.
	void Note(const std::string& note);
	void PrintNotes();
	int Interrupted() const;
	// The graph's clock: the JACK clock when there is a JACK endpoint.
	BTimeSource* Clock() const;

	const job_options& fOptions;
	SignalWatcher& fSignals;
	JackSession* fJack;
	SrtSession* fSrt;
	// Ctrl-C ended a recording from JACK that had no --seconds: the stream
	// is whole, not interrupted.
	bool fInputEndedBySignal = false;

	media_format fFormat;
	std::string fSourceLabel;
	std::unique_ptr<SoundFileReader> fInputFile;
	std::shared_ptr<SourceTally> fSourceTally;
	std::vector<sink_record> fSinks;

	LoadedAddOn fAddOn;
	BMediaNode* fSource = NULL;
	media_node fSourceNode;
	BMediaNode* fVelmor = NULL;
	media_node fVelmorNode;
	media_output fSourceOutput;
	media_input fVelmorInput;
	bool fSourceConnected = false;

	// 64-bit float input, streamed as 32-bit float.
	bool fNarrowed = false;
	bool fStreamed = false;
	bool fStalled = false;
	// The node whose control port broke during the run; empty: none.
	std::string fBrokenNode;
	int fSignal = 0;
	bigtime_t fStreamBegan = 0;
	bigtime_t fStreamEnded = 0;
	bigtime_t fNodeLatency = -1;
	// In real time, when the stream ended: the scheduling latency the kit
	// measured on the source's, the node's and the slowest sink's threads,
	// and how many of those threads ran under real-time scheduling, of how
	// many.
	struct timing_record {
		bool taken = false;
		bigtime_t source = -1;
		bigtime_t node = -1;
		bigtime_t sinks = -1;
		int realTime = 0;
		int threads = 0;
	} fTiming;
	void TakeTiming();
	// The serving job's outputs, for its summary.
	OutputLog fOutputLog;
	std::vector<std::string> fNotes;
	// The first failure, told on standard error at the end.
	std::string fFailure;
};
