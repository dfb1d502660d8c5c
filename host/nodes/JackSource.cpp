// The JACK source; see JackSource.h. JackCapture::Process runs on JACK's
// real-time thread and touches only the ports, the ring and atomics;
// everything else runs on the node's control thread or the host's.
#include "JackSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "OS.h"
#include "TimeSource.h"
#include "TimedEventQueue.h"

namespace {

// How much the ring holds: this many seconds of audio, and at least a few
// of the node's buffers.
constexpr double kRingSeconds = 2.0;
// How long after its frames were due the control thread looks at a buffer
// whose frames JACK did not give (beyond two periods).
constexpr bigtime_t kLookSlack = 100000;

bigtime_t frames_to_us(int64 frames, jack_nframes_t rate) {
	return static_cast<bigtime_t>(frames * 1000000.0 / rate);
}

} // namespace

JackCapture::JackCapture(JackClient& client, int32 channels,
                         const std::string& prefix)
    : fClient(client), fFrameBytes(0) {
	jack_register_ports(client.Handle(), prefix, channels, JackPortIsInput,
	                    &fPorts, &fPortNames);
	fFrameBytes = fPorts.size() * sizeof(float);
	fInterleaved.resize(kRecordFrames * std::max<size_t>(fPorts.size(), 1));
	size_t bytes = static_cast<size_t>(kRingSeconds * client.Rate()) *
	               std::max<size_t>(fFrameBytes, sizeof(float));
	fRing = std::make_unique<JackRing>(bytes);
}

JackCapture::~JackCapture() {}

void JackCapture::Process(int64 frame, jack_nframes_t frames) {
	int64 start = fStart.load(std::memory_order_acquire);
	if (fPorts.empty() || frame + frames <= start)
		return;
	jack_nframes_t skip =
	    frame < start ? static_cast<jack_nframes_t>(start - frame) : 0;
	const size_t channels = fPorts.size();
	// At most a few channels' worth of pointers: the ports' buffers.
	const float* inputs[64];
	const size_t used = std::min<size_t>(channels, 64);
	for (size_t c = 0; c < used; c++)
		inputs[c] =
		    static_cast<const float*>(jack_port_get_buffer(fPorts[c], frames));
	for (jack_nframes_t at = skip; at < frames; at += kRecordFrames) {
		jack_nframes_t count = std::min(kRecordFrames, frames - at);
		jack_record_header header = {frame + at, count, 0};
		size_t bytes = count * fFrameBytes;
		if (fRing->WriteSpace() < sizeof(header) + bytes) {
			fOverruns.fetch_add(1, std::memory_order_relaxed);
			continue;
		}
		float* out = fInterleaved.data();
		for (jack_nframes_t f = 0; f < count; f++) {
			for (size_t c = 0; c < channels; c++)
				*out++ = c < used ? inputs[c][at + f] : 0.0f;
		}
		// Two writes: the reader takes a header only once the whole record
		// behind it is in.
		fRing->Write(&header, sizeof(header));
		fRing->Write(fInterleaved.data(), bytes);
	}
	// How far into its cycle the callback has the frames: part of what a
	// buffer needs before its thread can send it.
	const bigtime_t into = system_time() - fClient.CycleTime();
	if (into > fCallbackLateness.load(std::memory_order_relaxed))
		fCallbackLateness.store(into, std::memory_order_relaxed);
	const int64 through = frame + frames;
	// Sequentially consistent, as the control thread's wish and its look at
	// what came: either it sees these frames, or this sees its wish.
	fCapturedThrough.store(through, std::memory_order_seq_cst);
	// The control thread waits for these: one message wakes it (a full port
	// only delays it to the next cycle's).
	int64 wanted = fWakeThrough.load(std::memory_order_seq_cst);
	if (through >= wanted &&
	    fWakeThrough.compare_exchange_strong(wanted, INT64_MAX,
	                                         std::memory_order_seq_cst)) {
		const bigtime_t cycle = fClient.CycleTime();
		if (write_port_etc(fWakePort.load(std::memory_order_relaxed),
		                   JackSource::kFramesCaptured, &cycle, sizeof(cycle),
		                   B_RELATIVE_TIMEOUT, 0) != B_OK)
			fWakeThrough.store(wanted, std::memory_order_release);
	}
}

void JackCapture::WakeWhenCaptured(port_id port, int64 through) {
	fWakePort.store(port, std::memory_order_relaxed);
	fWakeThrough.store(through, std::memory_order_seq_cst);
}

bool JackCapture::Captured(int64 frames) const {
	return fCapturedThrough.load(std::memory_order_seq_cst) >= fNext + frames;
}

void JackCapture::UpdateLatency(jack_latency_callback_mode_t mode) {
	if (mode == JackPlaybackLatency) {
		// What reaches these ports is played out the stream's delay after
		// its capture: that less the capture latency before them. Nothing
		// while no stream is stamped.
		const int64 delay = fClient.StreamDelay();
		if (delay < 0)
			jack_clear_latencies(fPorts, mode);
		else
			jack_set_latencies(fPorts, mode,
			                   delay - fLatencyMax.load(std::memory_order_relaxed));
		return;
	}
	const jack_latency_range_t range =
	    jack_update_latencies(fClient.Handle(), fPorts, mode);
	fLatencyMin.store(range.min);
	fLatencyMax.store(range.max);
}

void JackCapture::Arm(int64 frame) {
	fNext = frame;
	fStart.store(frame, std::memory_order_release);
}

int64 JackCapture::Read(float* data, int64 frames, bigtime_t wait) {
	const size_t channels = fPorts.size();
	const bigtime_t deadline = system_time() + wait;
	if (fEndRequested.load(std::memory_order_acquire))
		return 0;
	int64 filled = 0;
	while (filled < frames) {
		if (!fRecord.have && !fRecord.TakeHeader(*fRing, fFrameBytes)) {
			if (fClient.ServerGone() ||
			    fEndRequested.load(std::memory_order_acquire))
				break;
			if (system_time() >= deadline) {
				// JACK gave nothing in time: silence, and the stream goes on
				// at its pace. Frames that come later are dropped as old.
				int64 rest = frames - filled;
				memset(data + filled * channels, 0,
				       static_cast<size_t>(rest) * fFrameBytes);
				fUnderruns.fetch_add(1, std::memory_order_relaxed);
				fNext += rest;
				filled = frames;
				break;
			}
			snooze(std::min<bigtime_t>(deadline - system_time(), 200));
			continue;
		}
		if (fRecord.frame + fRecord.left <= fNext) {
			fRecord.Skip(*fRing, fRecord.left, fFrameBytes);
			continue;
		}
		if (fRecord.frame < fNext) {
			fRecord.Skip(*fRing, fNext - fRecord.frame, fFrameBytes);
			continue;
		}
		if (fRecord.frame > fNext) {
			// A hole (an xrun, or records the ring had no room for).
			int64 hole = std::min(fRecord.frame - fNext, frames - filled);
			memset(data + filled * channels, 0,
			       static_cast<size_t>(hole) * fFrameBytes);
			fGapFrames.fetch_add(hole, std::memory_order_relaxed);
			fNext += hole;
			filled += hole;
			continue;
		}
		int64 take = std::min(fRecord.left, frames - filled);
		fRing->Read(data + filled * channels,
		            static_cast<size_t>(take) * fFrameBytes);
		fRecord.Advance(take);
		fNext += take;
		filled += take;
	}
	return filled;
}

// #pragma mark - The node

JackSource::JackSource(JackClient& client, std::shared_ptr<JackCapture> capture,
                       const media_format& format,
                       std::shared_ptr<SourceTally> tally, bool playsToJack)
    : BMediaNode("JACK Source"), HostSource(format, std::move(tally)),
      fClient(client), fCapture(std::move(capture)), fStarted(false),
      fFramesRead(0), fPlaysToJack(playsToJack), fDelayFrames(0),
      fDelayedFrom(0), fDelayedBy(0), fResampler(NULL, soxr_delete) {
	const double rate = format.u.raw_audio.frame_rate;
	if (rate > 0 && std::lround(rate) != static_cast<long>(client.Rate())) {
		fRatio = rate / client.Rate();
		fResampler = make_resampler(
		    client.Rate(), rate,
		    static_cast<unsigned>(std::max(fCapture->Channels(), 1)));
		// Twice what the probe saw: the converter's blocks fall
		// differently against reads of changing sizes.
		fLagFrames = static_cast<int64>(std::ceil(
		    2.0 *
		    resampler_lag(client.Rate(), rate,
		                  static_cast<int64>(std::ceil(FramesPerBuffer() /
		                                               fRatio))) /
		    fRatio));
	}
}

int64 JackSource::ServerFramesNeeded() const {
	if (fResampler == NULL)
		return FramesPerBuffer();
	const int64 through = static_cast<int64>(std::ceil(
	                          (fConvertedOut + FramesPerBuffer()) / fRatio)) +
	                      fLagFrames;
	return std::max<int64>(through - fConvertedIn, 1);
}

int64 JackSource::FillConverted(float* data, int64 frames) {
	const size_t channels =
	    static_cast<size_t>(std::max(fCapture->Channels(), 1));
	int64 pending = static_cast<int64>(fPending.size() / channels);
	// What the gate let in; then, should the converter still lack some,
	// small steps more.
	int64 want = ServerFramesNeeded();
	for (int round = 0; pending < frames && round < 64; round++) {
		if (fCaptured.size() < static_cast<size_t>(want) * channels)
			fCaptured.resize(static_cast<size_t>(want) * channels);
		const int64 read = fCapture->Read(fCaptured.data(), want, 0);
		if (read <= 0)
			break;
		fConvertedIn += read;
		const size_t room =
		    static_cast<size_t>(std::ceil(read * fRatio)) + 4096;
		if (fMade.size() < room * channels)
			fMade.resize(room * channels);
		size_t used = 0, made = 0;
		soxr_process(fResampler.get(), fCaptured.data(),
		             static_cast<size_t>(read), &used, fMade.data(), room,
		             &made);
		fPending.insert(fPending.end(), fMade.begin(),
		                fMade.begin() + static_cast<long>(made * channels));
		pending += static_cast<int64>(made);
		want = 64;
	}
	const int64 give = std::min(pending, frames);
	std::copy(fPending.begin(), fPending.begin() + give * long(channels), data);
	fPending.erase(fPending.begin(), fPending.begin() + give * long(channels));
	fConvertedOut += give;
	return give;
}

JackSource::~JackSource() {
	Quit();
}

void JackSource::HandleEvent(const media_timed_event* event, bigtime_t lateness,
                             bool realTimeEvent) {
	if (event->type == kLookEvent) {
		if (!Streaming())
			return;
		// The look may come early by the clocks' mapping (after an xrun,
		// say): frames that JACK's clock has not reached yet are not
		// missing.
		const int64 due = fCapture->NextFrame() + ServerFramesNeeded() +
		                  2 * static_cast<int64>(fClient.Period());
		SendCaptured(fClient.ServerGone() || fClient.CurrentFrame() >= due);
		return;
	}
	if (event->type != BTimedEventQueue::B_START || fStarted) {
		HostSource::HandleEvent(event, lateness, realTimeEvent);
		return;
	}
	fStarted = true;
	const jack_nframes_t rate = fClient.Rate();
	const jack_nframes_t period = fClient.Period();
	bigtime_t downstream = 0;
	int32 cookie = 0;
	media_output output;
	if (GetNextOutput(&cookie, &output) == B_OK &&
	    output.destination != media_destination::null) {
		media_node_id timeSource = -1;
		FindLatencyFor(output.destination, &downstream, &timeSource);
	}
	// The stream begins a cycle ahead of the one now running, or at the
	// start time asked for if that is later.
	int64 first =
	    static_cast<int64>(std::ceil(fClient.FrameForRealTime(system_time()))) +
	    period;
	int64 asked = static_cast<int64>(
	    std::ceil(fClient.FrameForPerformanceTime(event->event_time)));
	first = std::max(first, asked);
	// On a cycle's first frame: a buffer of whole periods then fills in
	// whole cycles, its last frames coming a period before its end.
	const int64 cycle = fClient.CycleFrame();
	if (first > cycle)
		first = cycle + (first - cycle + period - 1) / period * period;
	const bool inWholeCycles =
	    fResampler == NULL && FramesPerBuffer() % period == 0;
	const int64 captureLatency = fCapture->CaptureLatencyMax();
	// A buffer of whole cycles has its last frames in the cycle that begins
	// a period before its end, and JACK ends that cycle within the period:
	// the period is the hand-off's own time, and only what it needs beyond
	// that delays the stream. Any other buffer may be complete only at its
	// end.
	// The allowance, measured on this thread, and at least what JACK's
	// callbacks have taken so far (twice: the thread wakes after it).
	const bigtime_t periodTime = frames_to_us(period, rate);
	bigtime_t allowance =
	    std::max(HandOffAllowance(), 2 * fCapture->CallbackLateness());
	// A stream that no JACK sink plays (a recording to files) loses nothing
	// by a later stamp, and would lose a buffer that came late: it keeps
	// the most the allowance takes when measured.
	if (!fPlaysToJack)
		allowance = std::max(allowance, kSendAheadCeiling);
	const bigtime_t beyond =
	    inWholeCycles ? std::max<bigtime_t>(allowance - periodTime, 0)
	                  : allowance;
	const int64 delayFrames =
	    captureLatency + ServerFramesNeeded() +
	    static_cast<int64>(std::ceil((downstream + beyond) * 1e-6 * rate));
	fCapture->Arm(first);
	fDelayFrames = delayFrames;
	// What a sample spends from its capture to its playback, for the ports.
	if (fPlaysToJack) {
		fClient.SetStreamDelay(delayFrames);
		fClient.RecomputeLatencies();
	}
	media_timed_event start(*event);
	start.event_time = fClient.PerformanceTimeForFrame(
	    static_cast<double>(first - captureLatency + delayFrames));
	HostSource::HandleEvent(&start, lateness, realTimeEvent);
}

void JackSource::ScheduleNextBuffer() {
	// Called when the stream starts and after each buffer: the next goes
	// out when its frames are in.
	SendCaptured(false);
}

void JackSource::SendCaptured(bool force) {
	while (Streaming() && !WaitingForBuffer()) {
		const int64 frames = ServerFramesNeeded();
		const bool over = fCapture->EndRequested() || fClient.ServerGone();
		if (!force && !over && !fCapture->Captured(frames)) {
			fCapture->WakeWhenCaptured(ControlPort(),
			                           fCapture->NextFrame() + frames);
			// The frames may have come just before the wish was made.
			if (!fCapture->Captured(frames))
				break;
		}
		SendNextBuffer();
		force = false;
	}
	if (!Streaming())
		return;
	// A look at the buffer waited for, should its frames not come.
	EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true, kLookEvent);
	const int64 due = fCapture->NextFrame() + ServerFramesNeeded() +
	                  2 * static_cast<int64>(fClient.Period());
	media_timed_event look(
	    fClient.PerformanceTimeForFrame(static_cast<double>(due)) + kLookSlack,
	    kLookEvent);
	EventQueue()->AddEvent(look);
}

status_t JackSource::HandleMessage(int32 message, const void* data,
                                   size_t size) {
	if (message != kFramesCaptured)
		return HostSource::HandleMessage(message, data, size);
	bigtime_t cycle = 0;
	if (size != sizeof(cycle))
		return B_BAD_VALUE;
	memcpy(&cycle, data, sizeof(cycle));
	// From the cycle that brought the frames to this thread taking them:
	// how long a buffer waits, after its last frames' cycle began, for the
	// thread that sends it.
	NoteSchedulingLatency(system_time() - cycle);
	if (Streaming())
		SendCaptured(false);
	return B_OK;
}

void JackSource::LateNoticeReceived(const media_source& what,
                                    bigtime_t howMuch,
                                    bigtime_t performanceTime) {
	HostSource::LateNoticeReceived(what, howMuch, performanceTime);
	const run_mode mode = RunMode();
	if (howMuch <= 0 || !Streaming() || mode == B_OFFLINE ||
	    mode == B_RECORDING)
		return;
	// A buffer stamped before the last move had that much less.
	if (performanceTime < fDelayedFrom)
		howMuch -= fDelayedBy;
	if (howMuch <= 0)
		return;
	// Whole periods: the sinks play a period a cycle.
	const jack_nframes_t rate = fClient.Rate();
	const int64 period = fClient.Period();
	const int64 frames = (static_cast<int64>(std::ceil(howMuch * 1e-6 * rate)) +
	                      period - 1) /
	                     period * period;
	const bigtime_t by = frames_to_us(frames, rate);
	DelayStream(by);
	fDelayedFrom = StartTimeAfter(FramesSent());
	fDelayedBy = by;
	fDelayFrames += frames;
	if (fPlaysToJack) {
		fClient.SetStreamDelay(fDelayFrames);
		fClient.RecomputeLatencies();
	}
}

int64 JackSource::FillFrames(void* data, int64 frames, SourceTally* tally) {
	int64 total = tally->TotalFrames();
	if (total >= 0)
		frames = std::min(frames, total - fFramesRead);
	if (frames <= 0)
		return 0;
	// Sent once its frames are in; a look at overdue frames fills what is
	// missing with silence at once.
	int64 read = fResampler != NULL
	                 ? FillConverted(static_cast<float*>(data), frames)
	                 : fCapture->Read(static_cast<float*>(data), frames, 0);
	fFramesRead += read;
	return read;
}
