// velmor-run's main job; see Job.h. Main thread.
//
// Order of a run: files first (so that a bad file fails before anything is
// built), then the add-on and the nodes, connections (the source to the
// Velmor input, then each sink to Velmor's open output), time sources and
// run modes, start (sinks, Velmor, source, all at one performance time),
// the wait for the stream's end, stop (source first), disconnection,
// release (sinks, Velmor, source: a sink gives Velmor's buffers back when it
// goes), and last the add-on. Output files are committed only after every
// node is gone, and only when every sink received the whole stream.
#include "Job.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "ChecksumSink.h"
#include "MediaRoster.h"
#include "MediaServices.h"
#include "OS.h"
#include "Report.h"
#include "SoundFileSink.h"
#include "SoundFileSource.h"
#include "TimeSource.h"
#include "ToneSource.h"

namespace {

// How far ahead of now the graph is started in the real-time modes.
constexpr bigtime_t kStartDelay = 20000;
// How often the main thread looks at the stream while it waits, beside the
// looks the tallies ask for when the stream may have come to its end (see
// WaitForEnd).
constexpr bigtime_t kPollInterval = 100000;
// A stream in which nothing moved for this long, after its end was due, has
// stalled. Counted in the host's own looks at the stream, each worth at most
// kLongestLook, so that time in which the whole process was stopped (Ctrl-Z,
// SIGSTOP) does not count.
constexpr bigtime_t kStallTimeout = 5000000;
constexpr bigtime_t kLongestLook = 5 * kPollInterval;
// How long a real-time stream that was sent to its end and is due to have
// ended is watched for stragglers.
constexpr bigtime_t kSettleTime = 500000;
// The most channels a stream may have, for the tone and for a file alike,
// and the most bytes one buffer may take (64 channels of 65536 float
// frames): memory follows these, not what a file's header claims.
constexpr uint32 kMaxChannels = 64;
constexpr size_t kMaxBufferBytes = 16u << 20;
// The frame rate travels as a 32-bit float, which holds every whole number
// up to this one exactly.
constexpr int64 kMaxExactRate = 1 << 24;

} // namespace

int run_job(const job_options& options, SignalWatcher& signals) {
	// JACK first: the server's rate decides the tone's, and a server that
	// is not there fails the run before any file is made.
	job_options fitted = options;
	std::unique_ptr<JackSession> jack;
	if (uses_jack(options)) {
		std::string error;
		int status = JackSession::Open(&fitted, &jack, &error);
		if (status != kExitOK) {
			fprintf(stderr, "velmor-run: %s\n", error.c_str());
			return status;
		}
	}
	std::unique_ptr<SrtSession> srt;
	if (uses_srt(options))
		SrtSession::Open(options, &srt);
	Job job(fitted, signals, jack.get(), srt.get());
	return job.Run();
}

Job::Job(const job_options& options, SignalWatcher& signals, JackSession* jack,
         SrtSession* srt)
    : fOptions(options), fSignals(signals), fJack(jack), fSrt(srt) {}

Job::~Job() {
	TearDown();
}

int Job::Run() {
	int status = OpenSource();
	if (status == kExitOK)
		status = OpenSinks();
	// Notes only once every file was found usable: a refused run says one
	// thing.
	if (status == kExitOK)
		PrintNotes();
	if (status == kExitOK && Interrupted() == 0)
		status = BuildGraph();
	if (status == kExitOK && Interrupted() == 0)
		status = Stream();
	TearDown();
	return Finish(status);
}

int Job::Interrupted() const {
	return fSignals.Signal();
}

BTimeSource* Job::Clock() const {
	return fJack != NULL ? fJack->Clock() : BTimeSource::System();
}

void Job::Fail(const std::string& reason) {
	if (fFailure.empty())
		fFailure = reason;
}

void Job::Note(const std::string& note) {
	if (!fOptions.quiet)
		fNotes.push_back(note);
}

void Job::PrintNotes() {
	for (const std::string& note : fNotes)
		fprintf(stderr, "velmor-run: note: %s\n", note.c_str());
	fNotes.clear();
}

// #pragma mark - Files

int Job::OpenSource() {
	char text[160];
	const int32 framesPerBuffer = fOptions.framesPerBuffer;
	if (fJack != NULL && fJack->HasInput()) {
		std::string error;
		int status =
		    fJack->OpenSource(fOptions.seconds, framesPerBuffer, &fFormat,
		                      &fSourceTally, &fSourceLabel, &error);
		if (status != kExitOK)
			Fail(error);
		for (const std::string& note : fJack->TakeNotes())
			Note(note);
		return status;
	}
	if (fSrt != NULL && fSrt->HasInput()) {
		std::string error;
		int status = fSrt->OpenSource(fOptions, fSignals, &fFormat,
		                              &fSourceTally, &fSourceLabel, &error);
		if (status != kExitOK)
			Fail(error);
		return status;
	}
	if (!fOptions.input.empty()) {
		std::string error;
		fInputFile =
		    SoundFileReader::Open(fOptions.input, &error, fOptions.pipeType);
		if (fInputFile == NULL) {
			Fail("cannot read " +
			     (fOptions.input == "-" ? "standard input" : fOptions.input) +
			     ": " + error);
			return kExitFile;
		}
		int status = CheckInputFile();
		if (status != kExitOK)
			return status;
		fFormat =
		    host_audio_format(static_cast<float>(fInputFile->Rate()),
		                      static_cast<uint32>(fInputFile->Channels()),
		                      fInputFile->SampleFormat(), framesPerBuffer);
		fSourceTally = std::make_shared<SourceTally>(fInputFile->Frames());
		snprintf(text, sizeof(text), " (%s, %d channels at %d Hz)",
		         sound_file_subtype_name(fInputFile->Subtype()).c_str(),
		         fInputFile->Channels(), fInputFile->Rate());
		fSourceLabel =
		    (fOptions.input == "-" ? "standard input" : "file " + fOptions.input) +
		    text;
		return kExitOK;
	}

	int64 frames = std::llround(fOptions.seconds * fOptions.rate);
	if (frames < 1) {
		Fail("--seconds: the tone would have no frames");
		return kExitUsage;
	}
	fFormat = host_audio_format(static_cast<float>(fOptions.rate),
	                            static_cast<uint32>(fOptions.channels),
	                            media_raw_audio_format::B_AUDIO_FLOAT,
	                            framesPerBuffer);
	fSourceTally = std::make_shared<SourceTally>(frames);
	snprintf(text, sizeof(text),
	         "tone %g Hz, %d channels at %d Hz, float, %.3f s",
	         fOptions.toneFrequency, fOptions.channels, fOptions.rate,
	         static_cast<double>(frames) / fOptions.rate);
	fSourceLabel = text;
	return kExitOK;
}

int Job::CheckInputFile() {
	const SoundFileReader& file = *fInputFile;
	const std::string& path = fOptions.input;
	if (file.CutShort()) {
		Fail("cannot read " + path +
		     ": the file is cut short: its header promises more samples "
		     "than it holds (" +
		     std::to_string(file.Frames()) + " frames are there)");
		return kExitFile;
	}
	if (file.Rate() > kMaxExactRate) {
		Fail("cannot stream " + path + ": its sample rate of " +
		     std::to_string(file.Rate()) +
		     " Hz cannot be carried exactly (at most " +
		     std::to_string(kMaxExactRate) + " Hz)");
		return kExitFile;
	}
	if (static_cast<uint32>(file.Channels()) > kMaxChannels) {
		Fail("cannot stream " + path + ": it has " +
		     std::to_string(file.Channels()) + " channels; at most " +
		     std::to_string(kMaxChannels));
		return kExitFile;
	}
	size_t bufferBytes = static_cast<size_t>(fOptions.framesPerBuffer) *
	                     static_cast<size_t>(file.Channels()) *
	                     stream_sample_size(file.SampleFormat());
	if (bufferBytes > kMaxBufferBytes) {
		Fail(
		    "--frames-per-buffer: " + std::to_string(fOptions.framesPerBuffer) +
		    " frames of " + path + " take " + std::to_string(bufferBytes) +
		    " bytes a buffer; at most " + std::to_string(kMaxBufferBytes));
		return kExitUsage;
	}
	if (file.Subtype() == SF_FORMAT_DOUBLE) {
		fNarrowed = true;
		Note(path +
		     ": 64-bit float samples are streamed as 32-bit float (not exact)");
	}
	return kExitOK;
}

int Job::OpenSinks() {
	const media_raw_audio_format& audio = fFormat.u.raw_audio;
	// A copy of a file keeps the file's own subtype where it can: integer
	// PCM stays integer PCM of the same width.
	int subtype = 0;
	if (fInputFile != NULL) {
		switch (fInputFile->Subtype()) {
		case SF_FORMAT_PCM_S8:
		case SF_FORMAT_PCM_U8:
		case SF_FORMAT_PCM_16:
		case SF_FORMAT_PCM_24:
		case SF_FORMAT_PCM_32:
		case SF_FORMAT_FLOAT:
		case SF_FORMAT_ULAW:
		case SF_FORMAT_ALAW:
			subtype = fInputFile->Subtype();
			break;
		default:
			break;
		}
	}
	for (const sink_options& options : fOptions.sinks) {
		sink_record sink;
		sink.options = options;
		sink.tally = std::make_shared<StreamTally>();
		if (options.jack) {
			std::string error;
			int status = fJack->AddSink(options, fFormat, &sink.label,
			                            &sink.jackSink, &error);
			if (status != kExitOK) {
				Fail(error);
				return status;
			}
			for (const std::string& note : fJack->TakeNotes())
				Note(note);
		} else if (options.srt) {
			std::string error;
			int status =
			    fSrt->AddSink(options, &sink.label, &sink.srtSink, &error);
			if (status != kExitOK) {
				Fail(error);
				return status;
			}
		} else if (options.path.empty()) {
			sink.label = "checksum";
		} else {
			sink.label = options.path;
			std::string error;
			std::string note;
			const int channels = static_cast<int>(audio.channel_count);
			const int rate = static_cast<int>(std::lround(audio.frame_rate));
			std::unique_ptr<SoundFileWriter> file =
			    options.path == "-"
			        ? SoundFileWriter::CreateOnStandardOutput(
			              fOptions.pipeType, audio.format, channels, rate,
			              subtype, &error, &note)
			        : SoundFileWriter::Create(options.path, audio.format,
			                                  channels, rate, subtype, &error,
			                                  &note);
			if (options.path == "-")
				sink.label = "standard output";
			if (file == NULL) {
				Fail("cannot write " + sink.label + ": " + error);
				return kExitFile;
			}
			int status = CheckOutputFile(*file);
			if (status != kExitOK)
				return status;
			if (!note.empty())
				Note(note);
			sink.file = std::move(file);
		}
		fSinks.push_back(std::move(sink));
	}
	if (fSrt != NULL) {
		std::string error;
		int status = fSrt->OpenListeners(&error);
		if (status != kExitOK) {
			Fail(error);
			return status;
		}
	}
	if (fJack != NULL) {
		std::string error;
		int status = fJack->Start(&error);
		if (status != kExitOK) {
			Fail(error);
			return status;
		}
	}
	return kExitOK;
}

int Job::CheckOutputFile(SoundFileWriter& file) {
	const std::string& path = file.Path();
	// The same file as the input, by whatever name: replacing it is safe
	// only when the copy is exact, since the input is gone afterwards.
	struct stat status;
	if (fInputFile != NULL && !file.OnStandardOutput() &&
	    stat(path.c_str(), &status) == 0 &&
	    status.st_dev == fInputFile->Device() &&
	    status.st_ino == fInputFile->Inode() && (fNarrowed || !file.Exact())) {
		file.Discard();
		Fail("cannot write " + path +
		     ": it is the input file, and this copy of it would not be "
		     "exact");
		return kExitFile;
	}
	int64 frames = fSourceTally->TotalFrames();
	if (file.MaxFrames() >= 0 && frames > file.MaxFrames()) {
		file.Discard();
		Fail("cannot write " + path + ": the stream's " +
		     std::to_string(frames) +
		     " frames are more than this file type holds (its header counts "
		     "4 GiB); write .wav, .w64, .rf64, .caf or .flac instead");
		return kExitFile;
	}
	if (file.DowngradesToWav() && frames > file.HeaderFrames()) {
		Note(path +
		     ": the stream is longer than a WAV header counts (4 GiB); the "
		     "file is written as RF64");
	}
	return kExitOK;
}

// #pragma mark - The graph

int Job::BuildGraph() {
	BMediaRoster* roster = BMediaRoster::Roster();

	std::string path = fOptions.addOnPath;
	if (path.empty()) {
		std::string searched;
		path = default_add_on_path(&searched);
		if (path.empty()) {
			Fail(std::string("cannot find the add-on ") + VELMOR_ADDON_NAME +
			     " (looked for " + searched + "); give --addon PATH");
			return kExitFile;
		}
	}
	std::string error;
	int status = fAddOn.Load(path, &error);
	if (status != kExitOK) {
		Fail(error);
		return status;
	}
	fVelmor = fAddOn.MakeNode(&error);
	if (fVelmor == NULL) {
		Fail(error);
		return kExitFailure;
	}
	fVelmorNode = fVelmor->Node();

	const int32 framesPerBuffer = fOptions.framesPerBuffer;
	if (fJack != NULL && fJack->HasInput()) {
		fSource = fJack->MakeSource(fFormat, fSourceTally);
	} else if (fSrt != NULL && fSrt->HasInput()) {
		fSource = fSrt->MakeSource(fFormat, fSourceTally);
	} else if (fInputFile != NULL) {
		fSource = new SoundFileSource(std::move(fInputFile), framesPerBuffer,
		                              fSourceTally);
	} else {
		fSource = new ToneSource(
		    fOptions.toneFrequency, static_cast<float>(fOptions.rate),
		    static_cast<uint32>(fOptions.channels), framesPerBuffer,
		    fSourceTally->TotalFrames(), fSourceTally);
	}
	status_t registered = roster->RegisterNode(fSource);
	if (registered != B_OK) {
		Fail(std::string("cannot register the source: ") +
		     strerror_kit(registered));
		fSource->Release();
		fSource = NULL;
		return kExitFailure;
	}
	fSourceNode = fSource->Node();
	// The send-ahead covers how late the node reads its buffers too.
	if (HostSource* source = dynamic_cast<HostSource*>(fSource))
		source->FollowConsumer(dynamic_cast<BMediaEventLooper*>(fVelmor));

	for (size_t i = 0; i < fSinks.size(); i++) {
		sink_record& sink = fSinks[i];
		if (sink.jackSink >= 0) {
			sink.node = fJack->MakeSink(sink.jackSink, sink.tally);
		} else if (sink.srtSink >= 0) {
			sink.node = fSrt->MakeSink(sink.srtSink, sink.tally);
		} else if (sink.file != NULL) {
			sink.node = new SoundFileSink(sink.file, fFormat.u.raw_audio,
			                              sink.options.latency,
			                              sink.options.playOut, sink.tally);
		} else {
			sink.node = new ChecksumSink(static_cast<int32>(i + 1),
			                             sink.options.latency,
			                             sink.options.playOut, sink.tally);
		}
		registered = roster->RegisterNode(sink.node);
		if (registered != B_OK) {
			Fail("cannot register sink " + std::to_string(i + 1) + ": " +
			     strerror_kit(registered));
			sink.node->Release();
			sink.node = NULL;
			return kExitFailure;
		}
		sink.mediaNode = sink.node->Node();
	}

	// The source into Velmor's one input.
	media_output output;
	media_input input;
	int32 count = 0;
	status_t result =
	    roster->GetFreeOutputsFor(fSourceNode, &output, 1, &count);
	if (result != B_OK || count < 1) {
		Fail(std::string("the source offers no free output: ") +
		     strerror_kit(result != B_OK ? result : B_ERROR));
		return kExitFailure;
	}
	result = roster->GetFreeInputsFor(fVelmorNode, &input, 1, &count);
	if (result != B_OK || count < 1) {
		Fail(std::string("the Velmor node offers no free input: ") +
		     strerror_kit(result != B_OK ? result : B_ERROR));
		return kExitFailure;
	}
	media_format format = fFormat;
	result = roster->Connect(output.source, input.destination, &format,
	                         &fSourceOutput, &fVelmorInput);
	if (result != B_OK) {
		Fail(std::string("cannot connect the source to the Velmor node: ") +
		     strerror_kit(result));
		return kExitFailure;
	}
	fSourceConnected = true;

	for (sink_record& sink : fSinks) {
		if (Interrupted() != 0)
			return kExitOK;
		status = ConnectSink(sink);
		if (status != kExitOK)
			return status;
	}
	// Published once its own sinks are connected: a program that attaches
	// as soon as it finds the node must not take the output meant for one
	// of them.
	if (!fOptions.publishName.empty()) {
		status_t published =
		    publish_media_node(fVelmor->ID(), fOptions.publishName.c_str());
		if (published != B_OK) {
			Fail("cannot publish the node as " + fOptions.publishName + ": " +
			     strerror_kit(published));
			return kExitFailure;
		}
		fprintf(stderr, "velmor-run: the Velmor node is published as %s\n",
		        fOptions.publishName.c_str());
	}
	return kExitOK;
}

int Job::ConnectSink(sink_record& sink) {
	BMediaRoster* roster = BMediaRoster::Roster();
	media_output output;
	media_input input;
	int32 count = 0;
	// Velmor always has one open output: the one that the last connection
	// opened.
	status_t result =
	    roster->GetFreeOutputsFor(fVelmorNode, &output, 1, &count);
	if (result != B_OK || count < 1) {
		Fail(std::string("the Velmor node offers no free output: ") +
		     strerror_kit(result != B_OK ? result : B_ERROR));
		return kExitFailure;
	}
	result = roster->GetFreeInputsFor(sink.mediaNode, &input, 1, &count);
	if (result != B_OK || count < 1) {
		Fail("sink " + sink.label + " offers no free input: " +
		     strerror_kit(result != B_OK ? result : B_ERROR));
		return kExitFailure;
	}
	media_format format = fFormat;
	result = roster->Connect(output.source, input.destination, &format,
	                         &sink.from, &sink.to);
	if (result != B_OK) {
		Fail("cannot connect the Velmor node to " + sink.label + ": " +
		     strerror_kit(result));
		return kExitFailure;
	}
	sink.connected = true;
	return kExitOK;
}

// #pragma mark - Streaming

int Job::Stream() {
	BMediaRoster* roster = BMediaRoster::Roster();
	media_node timeSource;
	roster->GetSystemTimeSource(&timeSource);
	timeSource.node = Clock()->ID();

	std::vector<media_node> nodes;
	for (const sink_record& sink : fSinks)
		nodes.push_back(sink.mediaNode);
	nodes.push_back(fVelmorNode);
	nodes.push_back(fSourceNode);
	for (const media_node& node : nodes) {
		status_t result = roster->SetTimeSourceFor(node.node, timeSource.node);
		if (result == B_OK)
			result = roster->SetRunModeNode(node, fOptions.runMode);
		if (result != B_OK) {
			Fail(std::string("cannot set up node ") +
			     std::to_string(node.node) + ": " + strerror_kit(result));
			return kExitFailure;
		}
	}

	// The main thread waits for the end of the stream mostly asleep; the
	// tallies wake it when the end may have come. The watcher outlives
	// every node.
	SignalWatcher* signals = &fSignals;
	auto nudge = [signals] { signals->Nudge(); };
	fSourceTally->SetBell(nudge);
	for (const sink_record& sink : fSinks)
		sink.tally->SetBell(nudge);

	bool offline = fOptions.runMode == BMediaNode::B_OFFLINE;
	bigtime_t start = Clock()->Now() + (offline ? 0 : kStartDelay);
	fStreamBegan = system_time();
	for (const media_node& node : nodes) {
		status_t result = roster->StartNode(node, start);
		if (result != B_OK) {
			Fail(std::string("cannot start node ") + std::to_string(node.node) +
			     ": " + strerror_kit(result));
			return kExitFailure;
		}
	}
	fStreamed = true;

	WaitForEnd();
	// What JACK sinks were given is still to be played, and what SRT sinks
	// were given to be sent; the SRT peers' statistics are read either way.
	if (fJack != NULL && !fStalled && fSignal == 0)
		fJack->WaitForPlayback(kStallTimeout);
	if (fSrt != NULL)
		fSrt->FinishSending(!fStalled && fSignal == 0 ? kStallTimeout : 0);
	// The run ends with the last buffer played, not when we looked.
	fStreamEnded = system_time();
	if (!fStalled && fSignal == 0 && !fSinks.empty()) {
		bigtime_t last = 0;
		for (const sink_record& sink : fSinks)
			last = std::max(last, sink.tally->LastAdded());
		if (last > fStreamBegan)
			fStreamEnded = last;
	}

	bigtime_t latency = 0;
	if (roster->GetLatencyFor(fVelmorNode, &latency) == B_OK)
		fNodeLatency = latency;
	if (!offline)
		TakeTiming();
	if (!fOptions.publishName.empty())
		fOutputLog.Finish(fVelmor);

	// The source first, so that nothing new enters the graph.
	for (auto node = nodes.rbegin(); node != nodes.rend(); node++) {
		status_t result = roster->StopNode(*node, 0, true);
		if (result != B_OK) {
			Fail(std::string("cannot stop node ") + std::to_string(node->node) +
			     ": " + strerror_kit(result));
		}
	}
	return kExitOK;
}

void Job::WaitForEnd() {
	bool offline = fOptions.runMode == BMediaNode::B_OFFLINE;
	bigtime_t largestLatency = 0;
	for (const sink_record& sink : fSinks)
		largestLatency = std::max(largestLatency, sink.options.latency);
	double rate = fFormat.u.raw_audio.frame_rate;
	double total = fSourceTally->TotalFrames() >= 0
	                   ? fSourceTally->TotalFrames() / rate
	                   : -1;

	ProgressLine progress(!fOptions.quiet);
	int64 lastMoved = -1;
	bigtime_t still = 0;
	bigtime_t lastLook = system_time();
	for (;;) {
		if (fInputEndedBySignal)
			snooze(kPollInterval);
		else
			fSignal = fSignals.Wait(kPollInterval);
		if (fSignal == SIGINT &&
		    ((fJack != NULL && fJack->EndInputOnInterrupt()) ||
		     (fSrt != NULL && fSrt->EndInputOnInterrupt()))) {
			fSignal = 0;
			fInputEndedBySignal = true;
			fSignals.TakeAsEndOfInput();
		}
		if (fSignal != 0)
			break;
		if (fJack != NULL && fJack->ServerGone())
			break;
		// Consumers of a served node come and go while the stream runs.
		if (!fOptions.publishName.empty())
			fOutputLog.Look(fVelmor);
		// Callers of the SRT listeners come and go while the stream runs.
		if (fSrt != NULL)
			fSrt->Serve(fVelmorNode, fFormat, Clock(), fOptions.runMode);
		// A file that cannot be read or written ends the run at once: a
		// full disk fails at its first write, not at the end of the stream.
		if (AnyFileError())
			break;
		// A node that no longer runs stops the stream for good.
		if (AnyNodeBroken())
			break;

		// Buffers dropped as late never reach any sink. Once the source has
		// finished, each sink rings when it has the rest; set before the
		// counts are looked at, so that a sink that got there meanwhile is
		// seen below.
		const bool finished = fSourceTally->Finished();
		const int64 due =
		    fSourceTally->Buffers() - fSourceTally->LateNotices();
		if (finished) {
			for (const sink_record& sink : fSinks)
				sink.tally->RingAt(due);
		}
		int64 moved = fSourceTally->Buffers() + fSourceTally->LateNotices();
		int64 received = INT64_MAX;
		for (const sink_record& sink : fSinks) {
			moved += sink.tally->Buffers();
			received = std::min(received, sink.tally->Buffers());
		}
		if (finished && received >= due)
			break;

		bigtime_t now = system_time();
		bigtime_t looked = std::min(now - lastLook, kLongestLook);
		lastLook = now;
		if (moved != lastMoved) {
			lastMoved = moved;
			still = 0;
		} else {
			still += looked;
		}
		bool endIsDue =
		    offline || !fSourceTally->Started() ||
		    Clock()->Now() > fSourceTally->NextStartTime() + largestLatency;
		// In real time, once the whole stream was sent and its end is due,
		// what has not come will not: the kit drops a late notice that finds
		// the source's port full, so the count above can fall short.
		if (!offline && fSourceTally->Finished() && endIsDue &&
		    still > kSettleTime)
			break;
		if (endIsDue && still > kStallTimeout) {
			fStalled = true;
			break;
		}
		progress.Update(fSourceTally->Frames() / rate, total);
	}
}

bool Job::AnyNodeBroken() {
	auto broken = [](BMediaNode* node) {
		const BMediaEventLooper* looper =
		    dynamic_cast<const BMediaEventLooper*>(node);
		return looper != NULL && looper->ControlPortBroken();
	};
	BMediaNode* found = NULL;
	if (broken(fVelmor))
		found = fVelmor;
	else if (broken(fSource))
		found = fSource;
	for (const sink_record& sink : fSinks) {
		if (found == NULL && broken(sink.node))
			found = sink.node;
	}
	if (found == NULL)
		return false;
	fBrokenNode = found->Name();
	return true;
}

bool Job::AnyFileError() const {
	if (fSourceTally->FileError())
		return true;
	for (const sink_record& sink : fSinks) {
		if (sink.tally->FileError())
			return true;
	}
	return false;
}

void Job::TearDown() {
	BMediaRoster* roster = BMediaRoster::Roster();
	if (fSrt != NULL && fVelmor != NULL)
		fSrt->ReleaseCallers(fVelmorNode);
	for (sink_record& sink : fSinks) {
		if (!sink.connected)
			continue;
		status_t result =
		    roster->Disconnect(fVelmorNode.node, sink.from.source,
		                       sink.mediaNode.node, sink.to.destination);
		if (result != B_OK) {
			Fail("cannot disconnect " + sink.label + ": " +
			     strerror_kit(result));
		}
		sink.connected = false;
	}
	if (fSourceConnected) {
		status_t result =
		    roster->Disconnect(fSourceNode.node, fSourceOutput.source,
		                       fVelmorNode.node, fVelmorInput.destination);
		if (result != B_OK) {
			Fail(std::string("cannot disconnect the source: ") +
			     strerror_kit(result));
		}
		fSourceConnected = false;
	}
	// Each release stops the node's thread and deletes the node.
	for (sink_record& sink : fSinks) {
		if (sink.node != NULL)
			roster->ReleaseNode(sink.mediaNode);
		sink.node = NULL;
	}
	if (HostSource* source = dynamic_cast<HostSource*>(fSource))
		source->FollowConsumer(NULL);
	if (fVelmor != NULL)
		roster->ReleaseNode(fVelmorNode);
	fVelmor = NULL;
	if (fSource != NULL)
		roster->ReleaseNode(fSourceNode);
	fSource = NULL;
}

// #pragma mark - Outcome

int Job::Finish(int status) {
	if (fSignal == 0 && !fInputEndedBySignal)
		fSignal = Interrupted();

	std::string reason = fFailure;
	bool goneWhole = false;
	if (fSignal != 0) {
		status = SignalWatcher::ExitStatusFor(fSignal);
		reason = std::string("interrupted by ") +
		         SignalWatcher::NameOf(fSignal) +
		         "; no output file was written";
	} else if (status == kExitOK && !fStreamed) {
		status = kExitFailure;
	} else if (status == kExitOK) {
		std::string verdict;
		status = Verdict(&verdict);
		if (status != kExitOK) {
			reason = verdict;
		} else if (!fFailure.empty()) {
			// The stream was whole, but the graph did not stop or come
			// apart cleanly.
			status = kExitFailure;
		}
	}
	if (fSignal == 0 && fJack != NULL && fJack->ServerGone()) {
		// The stream ends where the server went; the files keep it when
		// every sink received all that was sent up to there.
		bool whole = fStreamed && !fSourceTally->Failed();
		for (const sink_record& sink : fSinks) {
			whole = whole && sink.tally->Buffers() == fSourceTally->Buffers() &&
			        sink.tally->Checksum() == fSourceTally->Checksum() &&
			        !sink.tally->Failed();
		}
		reason = fJack->GoneReason() +
		         (whole ? "; the output files hold the stream up to there"
		                : "; no output file was written");
		status = whole ? kExitOK : kExitJackGone;
		goneWhole = whole;
	}

	// Keep the files only when the whole run succeeded.
	if (status == kExitOK) {
		std::string error;
		fSignals.BeginCommit();
		if (!CommitFiles(&error)) {
			reason = error;
			status = kExitFile;
		}
	}
	for (sink_record& sink : fSinks) {
		if (sink.file != NULL && !sink.written)
			sink.file->Discard();
	}
	bool ok = status == kExitOK;
	// The files were kept, but the run was cut short.
	if (ok && goneWhole)
		status = kExitJackGone;
	// The files were kept, but JACK dropped or delayed some of the stream
	// on its side of the endpoints: the run says so, and fails unless told
	// to tolerate it.
	bool jackTrouble = false;
	if (ok && !goneWhole && fJack != NULL) {
		const std::string trouble = fJack->Trouble();
		if (!trouble.empty() && fJack->TolerateXruns()) {
			if (!fOptions.quiet)
				fprintf(stderr, "velmor-run: JACK: %s (tolerated)\n",
				        trouble.c_str());
		} else if (!trouble.empty()) {
			jackTrouble = true;
			status = kExitStreamLost;
			reason = "JACK: " + trouble +
			         "; the output files were written (--tolerate-xruns "
			         "accepts this)";
		}
	}

	// Whatever the node printed goes out first: a failure to write it is
	// not the summary's.
	fflush(stdout);
	clearerr(stdout);
	if (fStreamed && !fOptions.quiet) {
		PrintSummary(ok && !goneWhole && !jackTrouble);
		if (fflush(stdout) != 0 || ferror(stdout)) {
			int error = errno;
			if (ok) {
				reason = std::string("cannot write the summary to standard "
				                     "output: ") +
				         strerror(error);
				status = kExitFile;
				ok = false;
				jackTrouble = false;
			}
		}
	}
	if (!ok || goneWhole || jackTrouble) {
		fprintf(stderr, "velmor-run: %s\n",
		        reason.empty() ? "the run failed" : reason.c_str());
	}
	return status;
}

bool Job::CommitFiles(std::string* reason) {
	// Every file is closed, synced and read back, and every final name
	// checked, before the first takes its name, so that a failure leaves
	// every name as it was. Only a rename that fails after the others
	// succeeded (the file system changing under us) writes some and not
	// others, and the reason then says which.
	std::string error;
	for (sink_record& sink : fSinks) {
		if (sink.file == NULL)
			continue;
		if (!sink.file->Finish(&error) || !sink.file->CheckTarget(&error)) {
			*reason = "cannot write " + sink.file->Path() + ": " + error;
			return false;
		}
	}
	for (sink_record& sink : fSinks) {
		if (sink.file == NULL)
			continue;
		if (!sink.file->Publish(&error)) {
			*reason = "cannot write " + sink.file->Path() + ": " + error;
			std::string written = WrittenFiles();
			if (!written.empty())
				*reason += " (written all the same: " + written + ")";
			return false;
		}
		sink.written = true;
	}
	return true;
}

std::string Job::WrittenFiles() const {
	std::string list;
	for (const sink_record& sink : fSinks) {
		if (!sink.written)
			continue;
		if (!list.empty())
			list += ", ";
		list += sink.file->OnStandardOutput() ? "standard output"
		                                      : sink.file->Path();
	}
	return list;
}

int Job::Verdict(std::string* reason) const {
	const SourceTally& source = *fSourceTally;
	// Files that could not be read or written come first.
	if (source.FileError()) {
		*reason = source.Failure();
		return kExitFile;
	}
	for (const sink_record& sink : fSinks) {
		if (sink.tally->FileError()) {
			*reason = sink.tally->Failure();
			return kExitFile;
		}
	}
	bool shortStream =
	    source.TotalFrames() >= 0 && source.Frames() < source.TotalFrames();
	// An SRT peer that closed before --seconds is not a file cut short: the
	// stream stopped before its end (below).
	if (!fOptions.input.empty() && !fOptions.srt.input && shortStream &&
	    !source.Failed() && !fStalled) {
		// The file held fewer frames than its header promised.
		*reason = "cannot read " + fOptions.input + ": it ended after " +
		          std::to_string(source.Frames()) + " of " +
		          std::to_string(source.TotalFrames()) + " frames";
		return kExitFile;
	}

	if (!fBrokenNode.empty()) {
		*reason = "the " + fBrokenNode +
		          " node stopped: its control port was damaged";
		return kExitStreamLost;
	}
	if (source.Failed()) {
		*reason = source.Failure();
		return kExitStreamLost;
	}
	for (size_t i = 0; i < fSinks.size(); i++) {
		const StreamTally& tally = *fSinks[i].tally;
		std::string sink =
		    "sink " + std::to_string(i + 1) + " (" + fSinks[i].label + ")";
		if (tally.Buffers() != source.Buffers()) {
			*reason = sink + " missed " +
			          std::to_string(source.Buffers() - tally.Buffers()) +
			          " of " + std::to_string(source.Buffers()) + " buffers";
			if (source.LateNotices() > 0) {
				*reason += "; the node dropped " +
				           std::to_string(source.LateNotices()) + " as late";
			}
			return kExitStreamLost;
		}
		if (tally.Bytes() != source.Bytes() ||
		    tally.Checksum() != source.Checksum()) {
			*reason = sink + " received other bytes than were sent";
			return kExitStreamLost;
		}
		if (tally.Failed()) {
			*reason = tally.Failure();
			return kExitStreamLost;
		}
	}
	if (fStalled || shortStream) {
		*reason = "the stream stopped before its end";
		return kExitStreamLost;
	}
	return kExitOK;
}

void Job::TakeTiming() {
	auto looper = [this](BMediaNode* node) -> BMediaEventLooper* {
		BMediaEventLooper* found = dynamic_cast<BMediaEventLooper*>(node);
		if (found != NULL) {
			fTiming.threads++;
			if (found->WasRealTimeScheduled())
				fTiming.realTime++;
		}
		return found;
	};
	if (BMediaEventLooper* source = looper(fSource))
		fTiming.source = source->SchedulingLatency();
	if (BMediaEventLooper* node = looper(fVelmor))
		fTiming.node = node->SchedulingLatency();
	for (const sink_record& sink : fSinks) {
		if (BMediaEventLooper* found = looper(sink.node))
			fTiming.sinks = std::max(fTiming.sinks, found->SchedulingLatency());
	}
	fTiming.taken = true;
}

void Job::PrintSummary(bool ok) {
	const SourceTally& source = *fSourceTally;
	printf("source: %s: %" PRId64 " buffers, %" PRId64 " bytes\n",
	       fSourceLabel.c_str(), source.Buffers(), source.Bytes());
	for (size_t i = 0; i < fSinks.size(); i++) {
		const StreamTally& tally = *fSinks[i].tally;
		bool identical = tally.Buffers() == source.Buffers() &&
		                 tally.Bytes() == source.Bytes() &&
		                 tally.Checksum() == source.Checksum();
		int64 missed = std::max<int64>(source.Buffers() - tally.Buffers(), 0);
		printf("sink %zu (%s): %" PRId64 " buffers, %" PRId64
		       " bytes, %s, %" PRId64 " missed\n",
		       i + 1, fSinks[i].label.c_str(), tally.Buffers(), tally.Bytes(),
		       identical ? "identical" : "differs", missed);
	}
	if (!fOptions.publishName.empty())
		fOutputLog.Print();
	if (fNodeLatency >= 0) {
		printf("node: Velmor, latency %" PRId64 " us, %" PRId64
		       " buffers dropped late\n",
		       fNodeLatency, source.LateNotices());
	} else {
		printf("node: Velmor, latency unknown, %" PRId64
		       " buffers dropped late\n",
		       source.LateNotices());
	}
	double seconds = std::max<bigtime_t>(fStreamEnded - fStreamBegan, 1) / 1e6;
	double streamSeconds =
	    source.Frames() / static_cast<double>(fFormat.u.raw_audio.frame_rate);
	if (fJack != NULL)
		fJack->PrintSummary();
	if (fSrt != NULL)
		fSrt->PrintSummary();
	if (fTiming.taken) {
		// The send-ahead (the JACK source sends as soon as its frames are in
		// and stamps the allowance instead), how far ahead the buffers
		// really left, and the threads' scheduling.
		std::string ahead = "none sent";
		if (source.LeastAhead() != INT64_MAX) {
			char text[96];
			snprintf(text, sizeof(text), "%" PRId64 " us",
			         source.LeastAhead());
			ahead = text;
		}
		// A served stream may have no sinks of its own.
		std::string sinks = "no sinks";
		if (fTiming.sinks >= 0)
			sinks = "sinks up to " + std::to_string(fTiming.sinks) + " us";
		printf("timing: send-ahead %" PRId64 " us (largest %" PRId64
		       " us), buffers left their deadline at least %s ahead; "
		       "scheduling latency: source %" PRId64 " us, node %" PRId64
		       " us, %s; %s (%d of %d threads)\n",
		       source.SendAhead(), source.LargestSendAhead(), ahead.c_str(),
		       fTiming.source, fTiming.node, sinks.c_str(),
		       fTiming.realTime == fTiming.threads && fTiming.threads > 0
		           ? "real-time scheduling (SCHED_FIFO)"
		       : fTiming.realTime > 0
		           ? "real-time scheduling in part (SCHED_FIFO)"
		           : "normal scheduling (real time not allowed)",
		       fTiming.realTime, fTiming.threads);
	}
	printf("run: %s, %.3f s, %.1f MB/s, %.1fx real time\n",
	       fOptions.modeName.c_str(), seconds, source.Bytes() / seconds / 1e6,
	       streamSeconds / seconds);
	if (source.LateNotices() > 0) {
		bigtime_t largestLatency = 0;
		for (const sink_record& sink : fSinks)
			largestLatency = std::max(largestLatency, sink.options.latency);
		printf("%s\n",
		       late_buffer_advice(source.LateNotices(), source.LateTotal(),
		                          largestLatency, fOptions.framesPerBuffer)
		           .c_str());
	}
	bool anyFile = false;
	for (const sink_record& sink : fSinks)
		anyFile |= sink.file != NULL;
	if (anyFile) {
		std::string written = WrittenFiles();
		printf("files: %s\n", written.empty() ? "none written"
		                                      : ("written " + written).c_str());
	}
	printf("result: %s\n", ok ? "ok" : "failed");
}
