// velmor-run's JACK endpoints for one run; see JackSession.h. Main thread.
#include "JackSession.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "HostSource.h"
#include "OS.h"

namespace {

// At most this many ports for the JACK source.
constexpr size_t kMaxCapturePorts = 64;
// In microseconds: the longest sleep between two looks in WaitForPlayback.
constexpr bigtime_t kPlaybackPoll = 5000;

// Puts commas without spaces between the names, the same form that the jack:A,B endpoints take.
std::string join(const std::vector<std::string>& names) {
	std::string text;
	for (const std::string& name : names)
		text += (text.empty() ? "" : ",") + name;
	return text;
}

double frames_to_ms(int64 frames, jack_nframes_t rate) {
	return frames * 1000.0 / rate;
}

} // namespace

// Changes the job's buffer length and rate to suit the server, so it has to run before formats are
// built from them. `*out` is set only on success.
int JackSession::Open(job_options* options, std::unique_ptr<JackSession>* out,
                      std::string* error) {
	std::unique_ptr<JackClient> client =
	    JackClient::Open(options->jack.server, options->jack.client, error);
	if (client == NULL) {
		// The exit status hangs on the wording of JackClient's error: without "not running" in the
		// text, a missing server would be reported as kExitFailure instead of kExitFile.
		return error->find("not running") != std::string::npos ? kExitFile
		                                                       : kExitFailure;
	}
	// A buffer of one period unless told otherwise: a buffer waits for all
	// its frames, so a longer one only adds its length to the latency.
	if (!options->jack.framesGiven)
		options->framesPerBuffer =
		    std::clamp<int32>(static_cast<int32>(client->Period()), 16, 65536);
	// The tone plays at the server's rate unless told otherwise.
	if (!options->jack.input && options->input.empty() &&
	    !options->jack.rateGiven)
		options->rate = static_cast<int32>(client->Rate());
	// The session keeps its own copy of the JACK options, so later changes to options->jack do not
	// reach it.
	out->reset(new JackSession(options->jack, std::move(client)));
	return kExitOK;
}

// The clock is built on *fClient, not on the parameter, which has been moved from by then. This
// relies on fClient being declared before fClock, since members are initialised in order of
// declaration.
JackSession::JackSession(const jack_options& options,
                         std::unique_ptr<JackClient> client)
    : fOptions(options), fClient(std::move(client)),
      fClock(std::make_unique<JackTimeSource>(*fClient)) {}

// Members go in reverse order of declaration: sinks and capture first, then the clock, and the
// client they were built on last. The sink entries' node pointers are plain pointers and are not
// deleted here.
JackSession::~JackSession() {}

std::string JackSession::GoneReason() const {
	std::string reason = fClient->ShutdownReason();
	return fClient->ServerLabel() + " went away during the run" +
	       (reason.empty() ? std::string() : " (" + reason + ")");
}

// Settles the ports, then registers them, then works out the stream's rate and length. It must
// come before Start, which connects what is recorded in fCaptureFrom and fCapture.
int JackSession::OpenSource(double seconds, int32 framesPerBuffer,
                            media_format* format,
                            std::shared_ptr<SourceTally>* tally,
                            std::string* label, std::string* error) {
	fCaptureFrom = fOptions.inputPorts;
	// JACK names directions from the graph's side: a capture port of the sound card puts out
	// samples, so it is an output port.
	if (fCaptureFrom.empty())
		fCaptureFrom = fClient->PhysicalPorts(JackPortIsOutput);
	if (fCaptureFrom.empty()) {
		*error = fClient->ServerLabel() +
		         " has no capture ports; name the ports to record from: "
		         "--input jack:PORT,PORT";
		return kExitFailure;
	}
	// Applies to the physical ports found above as well as to ports named by the user.
	if (fCaptureFrom.size() > kMaxCapturePorts) {
		*error = "--input jack: at most " + std::to_string(kMaxCapturePorts) +
		         " ports";
		return kExitFailure;
	}
	// All names are checked before any port of ours is registered, so a mistyped name ends the run
	// with that name in the message.
	for (const std::string& port : fCaptureFrom) {
		if (!fClient->HasPort(port)) {
			*error = "--input jack: " + fClient->ServerLabel() +
			         " has no port " + port;
			return kExitFailure;
		}
	}
	const int32 channels = static_cast<int32>(fCaptureFrom.size());
	fCapture = std::make_shared<JackCapture>(*fClient, channels, "in");
	// One channel is wanted for each source port, and Start indexes both lists together; a capture
	// with another count is therefore refused.
	if (fCapture->Channels() != channels) {
		*error =
		    "cannot register JACK input ports on " + fClient->ServerLabel();
		return kExitFailure;
	}
	fClient->AddEndpoint(fCapture);

	// The stream is at the server's rate, or at the one --rate asks for,
	// to which the source converts.
	jack_nframes_t rate = fClient->Rate();
	// An inputRate of 0 means --rate was not given. A --rate equal to the server's takes this path
	// neither, so it adds no conversion and passes even with --no-resample.
	if (fOptions.inputRate > 0 &&
	    static_cast<jack_nframes_t>(fOptions.inputRate) != rate) {
		if (fOptions.noResample) {
			char text[240];
			snprintf(text, sizeof(text),
			         "--rate %d: %s is at %u Hz; with --no-resample "
			         "velmor-run does not convert the recording",
			         fOptions.inputRate, fClient->ServerLabel().c_str(), rate);
			*error = text;
			return kExitFailure;
		}
		char text[240];
		snprintf(text, sizeof(text),
		         "%s is at %u Hz: the JACK source converts the recording to "
		         "%d Hz with libsoxr (very high quality), so it is not "
		         "bit-exact",
		         fClient->ServerLabel().c_str(), rate, fOptions.inputRate);
		fNotes.push_back(text);
		// From here `rate` is the stream's rate, no longer the server's: format, length and label
		// all follow it. With --rate 44100, 2.5 seconds are 110250 frames whatever the server runs
		// at.
		rate = static_cast<jack_nframes_t>(fOptions.inputRate);
	}
	*format = host_audio_format(
	    static_cast<float>(rate), static_cast<uint32>(channels),
	    media_raw_audio_format::B_AUDIO_FLOAT, framesPerBuffer);
	// Without --seconds the recording lasts until Ctrl-C.
	fUnbounded = !fOptions.secondsGiven;
	// A length of -1 stands for no set end. Otherwise at least one frame is asked for: 0.00001 s
	// at 48000 Hz is 0.48 frames, which rounds to 0 and is raised to 1.
	int64 frames =
	    fUnbounded ? -1 : std::max<int64>(std::llround(seconds * rate), 1);
	*tally = std::make_shared<SourceTally>(frames);
	// Shared with the caller so that PrintSummary can give the buffer count after the run.
	fSourceTally = *tally;
	char text[160];
	if (fUnbounded) {
		snprintf(text, sizeof(text),
		         " (%d channels at %u Hz, float, until interrupted)", channels,
		         rate);
	} else {
		snprintf(text, sizeof(text), " (%d channels at %u Hz, float, %.3f s)",
		         channels, rate, static_cast<double>(frames) / rate);
	}
	*label = "jack " + join(fCaptureFrom) + text;
	return kExitOK;
}

// Called once for each JACK sink, before Start. The entry is stored only when everything has
// succeeded, so a failed call leaves no index behind.
int JackSession::AddSink(const sink_options& options,
                         const media_format& format, std::string* label,
                         int* index, std::string* error) {
	const media_raw_audio_format& audio = format.u.raw_audio;
	const jack_nframes_t rate = fClient->Rate();
	// The format holds the rate as a floating-point number and JACK as an integer; rounding keeps
	// a tiny fraction from counting as another rate.
	const bool otherRate =
	    std::lround(audio.frame_rate) != static_cast<long>(rate);
	if (otherRate && fOptions.noResample) {
		char text[240];
		snprintf(text, sizeof(text),
		         "the stream is at %g Hz and %s at %u Hz; with --no-resample "
		         "velmor-run does not convert it (give --rate %u for the "
		         "tone)",
		         audio.frame_rate, fClient->ServerLabel().c_str(), rate, rate);
		*error = text;
		return kExitFailure;
	}
	sink_entry sink;
	if (otherRate) {
		// Left at 0 when the rates agree; MakeSink hands the value on to the node.
		sink.streamRate = audio.frame_rate;
		char text[240];
		snprintf(text, sizeof(text),
		         "the stream is at %g Hz and %s at %u Hz: the JACK sink "
		         "converts it with libsoxr (very high quality), so what "
		         "JACK plays is not bit-exact; files and checksums are",
		         audio.frame_rate, fClient->ServerLabel().c_str(), rate);
		fNotes.push_back(text);
	}
	sink.targets = options.jackPorts;
	// Playback ports take samples in, so on JACK's side they are input ports.
	if (sink.targets.empty())
		sink.targets = fClient->PhysicalPorts(JackPortIsInput);
	if (sink.targets.empty()) {
		*error = fClient->ServerLabel() +
		         " has no playback ports; name the ports to play to: "
		         "--output jack:PORT,PORT";
		return kExitFailure;
	}
	for (const std::string& port : sink.targets) {
		if (!fClient->HasPort(port)) {
			*error = "--output jack: " + fClient->ServerLabel() +
			         " has no port " + port;
			return kExitFailure;
		}
	}
	// Gives each sink its own port prefix, since port names must be unique within a client: "out"
	// for the first, then "out2", "out3".
	std::string prefix =
	    fSinks.empty() ? "out" : "out" + std::to_string(fSinks.size() + 1);
	const int32 channels = static_cast<int32>(audio.channel_count);
	// Bytes per buffer divided by bytes per frame; the masked format bits are the sample size. For
	// 2 channels of 4-byte float, 4096 bytes are 512 frames. The lower bound of 1 prevents a
	// division by zero when the channel count or sample size is 0.
	const int64 bufferFrames =
	    audio.buffer_size /
	    std::max<size_t>(
	        1, audio.channel_count *
	               (audio.format & media_raw_audio_format::B_AUDIO_SIZE_MASK));
	sink.bufferFrames = bufferFrames;
	sink.playback = std::make_shared<JackPlayback>(*fClient, channels, prefix,
	                                               bufferFrames);
	if (sink.playback->Channels() != channels) {
		*error =
		    "cannot register JACK output ports on " + fClient->ServerLabel();
		return kExitFailure;
	}
	fClient->AddEndpoint(sink.playback);
	*label = "jack " + join(sink.targets);
	*index = static_cast<int>(fSinks.size());
	// Entries are only ever appended, so the index given out above stays right for MakeSink.
	fSinks.push_back(std::move(sink));
	return kExitOK;
}

// JACK lets ports be connected only while the client is active, hence activation first. A failure
// part way returns at once and leaves the connections already made in place.
int JackSession::Start(std::string* error) {
	if (!fClient->Activate(error))
		return kExitFailure;
	if (fCapture != NULL) {
		// Both lists have the same length, as OpenSource refused any other channel count. The
		// source port comes first in Connect, the destination second.
		for (size_t c = 0; c < fCaptureFrom.size(); c++) {
			if (!fClient->Connect(fCaptureFrom[c], fCapture->Ports()[c], error))
				return kExitFailure;
		}
	}
	for (sink_entry& sink : fSinks) {
		const std::vector<std::string>& ports = sink.playback->Ports();
		if (ports.size() == 1) {
			// A mono stream goes to every port named.
			for (const std::string& target : sink.targets) {
				if (!fClient->Connect(ports[0], target, error))
					return kExitFailure;
			}
			continue;
		}
		// Channels and ports are paired in order. Stereo to four ports leaves the last two alone;
		// six channels to two ports connects the first two and prints the note with "channels 3
		// and up".
		size_t count = std::min(ports.size(), sink.targets.size());
		for (size_t c = 0; c < count; c++) {
			if (!fClient->Connect(ports[c], sink.targets[c], error))
				return kExitFailure;
		}
		if (count < ports.size()) {
			fprintf(stderr,
			        "velmor-run: note: %zu JACK ports for %zu channels: "
			        "channels %zu and up are not connected\n",
			        sink.targets.size(), ports.size(), count + 1);
		}
	}
	// The latencies of what we are now connected to, before the graph asks
	// for them; JACK's latency callback keeps them up to date.
	fClient->UpdateLatencies();
	// The client's count runs on from before the stream, so Trouble and PrintSummary subtract this
	// value. Taken after connecting, it leaves out xruns that connecting caused.
	fXrunsBefore = fClient->Xruns();
	// The calls above may have succeeded before the server was lost, so this is asked last and has
	// its own exit status.
	if (fClient->ServerGone()) {
		*error = GoneReason();
		return kExitJackGone;
	}
	return kExitOK;
}

// The last argument tells the source whether the job also plays to JACK. OpenSource must have made
// fCapture. The session keeps no pointer to this node.
BMediaNode* JackSession::MakeSource(const media_format& format,
                                    std::shared_ptr<SourceTally> tally) {
	return new JackSource(*fClient, fCapture, format, std::move(tally),
	                      !fSinks.empty());
}

// `index` must come from AddSink and is not checked. The tally is copied into the entry first,
// because the move into the node empties the parameter; the node is remembered so that
// WaitForPlayback can drain it.
BMediaNode* JackSession::MakeSink(int index,
                                  std::shared_ptr<StreamTally> tally) {
	sink_entry& sink = fSinks[static_cast<size_t>(index)];
	sink.tally = tally;
	sink.node = new JackSink(*fClient, sink.playback, fClock->ID(),
	                         std::move(tally), sink.streamRate,
	                         sink.bufferFrames);
	return sink.node;
}

// A recording with --seconds, or a job without a JACK source, gives false, which tells the caller
// that the interrupt was not turned into a normal end here.
bool JackSession::EndInputOnInterrupt() {
	if (fCapture == NULL || !fUnbounded)
		return false;
	fCapture->RequestEnd();
	return true;
}

// The deadline is set before the converters are drained, so time spent draining counts against the
// polling below.
void JackSession::WaitForPlayback(bigtime_t timeout) {
	const bigtime_t deadline = system_time() + timeout;
	// The stream came whole: what the sinks' converters hold is its end.
	for (const sink_entry& sink : fSinks) {
		// An entry has no node until MakeSink has been called for it. Draining precedes the
		// polling because the converter's last frames must reach the playback before Played can
		// speak for the whole stream.
		if (sink.node != NULL)
			sink.node->DrainConverter(timeout);
	}
	// Without JACK sinks `played` stays true and the first pass returns. The sleep is one period
	// within 500 to 5000 µs: 128 frames at 48000 Hz give 2666 µs, 256 would give 5333 and are cut
	// to 5000.
	for (;;) {
		bool played = true;
		for (const sink_entry& sink : fSinks)
			played = played && sink.playback->Played();
		if (played || fClient->ServerGone() || system_time() >= deadline)
			return;
		// The sinks play a period each cycle: a look each period.
		snooze(std::clamp<bigtime_t>(
		    fClient->Period() * 1000000LL / fClient->Rate(), 500,
		    kPlaybackPoll));
	}
}

// Uses fCapture without a check, so it may be called only when there is a JACK source, as
// PrintSummary does. A negative delay means there is none to report.
std::string JackSession::StreamDelayText() const {
	const int64 delay = fClient->StreamDelay();
	if (delay < 0)
		return "";
	// The capture latency stands earlier on the same summary line, so it is taken off here and not
	// told twice.
	const int64 added =
	    delay - static_cast<int64>(fCapture->CaptureLatencyMax());
	char text[96];
	snprintf(text, sizeof(text),
	         ", on to playback %" PRId64 " frames (%.2f ms)", added,
	         frames_to_ms(added, fClient->Rate()));
	return text;
}

// A sink may play the tone or a file, so a missing source is an ordinary case and gives no text.
// With a delay of 2000 frames, 256 of capture and 512 of playback latency, 1232 frames are
// reported.
std::string JackSession::AddedText(jack_nframes_t playbackLatency) const {
	const int64 delay = fClient->StreamDelay();
	if (delay < 0 || fCapture == NULL)
		return "";
	// From the source's ports to these: the stream's delay less the
	// latencies before the one and after the other.
	const int64 added = delay -
	                    static_cast<int64>(fCapture->CaptureLatencyMax()) -
	                    static_cast<int64>(playbackLatency);
	char text[96];
	snprintf(text, sizeof(text),
	         ", from the source's ports %" PRId64 " frames (%.2f ms)", added,
	         frames_to_ms(added, fClient->Rate()));
	return text;
}

// Follows the pairing made in Start: a single port of ours is shown with all its targets, several
// are matched by position. A port beyond the end of `theirs` is listed without an arrow, as in "a
// -> x, b".
std::string JackSession::Connections(const std::vector<std::string>& ours,
                                     const std::vector<std::string>& theirs,
                                     const char* arrow) const {
	std::string text;
	for (size_t i = 0; i < ours.size(); i++) {
		text += (i == 0 ? "" : ", ") + ours[i];
		if (ours.size() == 1) {
			text += std::string(" ") + arrow + " " + join(theirs);
		} else if (i < theirs.size()) {
			text += std::string(" ") + arrow + " " + theirs[i];
		}
	}
	return text;
}

// Counts of zero are left out, so an empty result means that nothing was lost or late. The figures
// are read from the endpoints at the time of the call.
std::string JackSession::Trouble() const {
	std::vector<std::string> parts;
	auto add = [&parts](int64 count, const std::string& what) {
		if (count > 0)
			parts.push_back(std::to_string(count) + " " + what);
	};
	// Only xruns since Start are counted.
	add(fClient->Xruns() - fXrunsBefore, "xruns");
	if (fCapture != NULL) {
		add(fCapture->Overruns(), "records the jack source had no room for");
		add(fCapture->Underruns(),
		    "waits of the jack source for frames that did not come");
		add(fCapture->GapFrames(), "frames of silence in the recording");
	}
	for (size_t i = 0; i < fSinks.size(); i++) {
		const sink_entry& sink = fSinks[i];
		// Numbered from 1, as in PrintSummary, so the two texts name the same sink alike.
		const std::string name = "jack sink " + std::to_string(i + 1);
		if (sink.playback->LateRecords() > 0) {
			add(sink.playback->LateRecords(),
			    "late records at " + name + " (" +
			        std::to_string(sink.playback->LateFrames()) +
			        " frames dropped)");
		}
		add(sink.playback->Overruns(), "records " + name + " had no room for");
	}
	std::string text;
	for (const std::string& part : parts)
		text += (text.empty() ? "" : ", ") + part;
	return text;
}

// The xruns belong to the server, not to one endpoint: the same number is repeated on each line
// and must not be added up. It is printed for a run whose server went away too, with a remark to
// that effect.
void JackSession::PrintSummary() const {
	const jack_nframes_t rate = fClient->Rate();
	const jack_nframes_t period = fClient->Period();
	const int64 xruns = fClient->Xruns() - fXrunsBefore;
	printf("jack: client %s on %s, %u Hz, period %u frames (%.1f ms), "
	       "%" PRId64 " xruns%s\n",
	       fClient->Name().c_str(), fClient->ServerLabel().c_str(), rate,
	       period, frames_to_ms(period, rate), xruns,
	       fClient->ServerGone() ? ", server gone" : "");
	if (fCapture != NULL) {
		jack_nframes_t latency = fCapture->CaptureLatencyMax();
		// The buffer count falls back to 0 when there is no tally.
		printf("jack source (%s): %" PRId64 " buffers, xruns %" PRId64
		       ", overruns %" PRId64 ", underruns %" PRId64 ", gaps %" PRId64
		       " frames, capture latency %u..%u frames (%.1f ms)%s\n",
		       Connections(fCapture->Ports(), fCaptureFrom, "<-").c_str(),
		       fSourceTally != NULL ? fSourceTally->Buffers() : 0, xruns,
		       fCapture->Overruns(), fCapture->Underruns(),
		       fCapture->GapFrames(), fCapture->CaptureLatencyMin(), latency,
		       frames_to_ms(latency, rate), StreamDelayText().c_str());
	}
	for (size_t i = 0; i < fSinks.size(); i++) {
		const sink_entry& sink = fSinks[i];
		// The milliseconds cover latency and one period together: 512 + 256 frames at 48000 Hz are
		// 16.0 ms. AddedText gets the latency without the period.
		jack_nframes_t latency = sink.playback->PlaybackLatencyMax();
		printf("jack sink %zu (%s): %" PRId64 " buffers, xruns %" PRId64
		       ", late %" PRId64 " (%" PRId64 " frames), overruns %" PRId64
		       ", playback latency %u..%u frames + period %u (%.1f ms)%s\n",
		       i + 1,
		       Connections(sink.playback->Ports(), sink.targets, "->").c_str(),
		       sink.tally != NULL ? sink.tally->Buffers() : 0, xruns,
		       sink.playback->LateRecords(), sink.playback->LateFrames(),
		       sink.playback->Overruns(), sink.playback->PlaybackLatencyMin(),
		       latency, period, frames_to_ms(latency + period, rate),
		       AddedText(latency).c_str());
	}
}
