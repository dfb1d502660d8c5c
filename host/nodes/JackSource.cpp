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
// How long the control thread polls for frames not yet in the ring.
constexpr bigtime_t kPollInterval = 1000;
// Beyond the periods, what the delay between capture and start time keeps
// for the control thread's own lateness.
constexpr bigtime_t kScheduleMargin = 5000;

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
}

void JackCapture::UpdateLatency(jack_latency_callback_mode_t mode) {
	if (mode == JackPlaybackLatency) {
		jack_clear_latencies(fPorts, mode);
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
			snooze(kPollInterval);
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
                       std::shared_ptr<SourceTally> tally)
    : BMediaNode("JACK Source"), HostSource(format, std::move(tally)),
      fClient(client), fCapture(std::move(capture)), fStarted(false),
      fFramesRead(0) {}

JackSource::~JackSource() {
	Quit();
}

void JackSource::HandleEvent(const media_timed_event* event, bigtime_t lateness,
                             bool realTimeEvent) {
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
	const int64 captureLatency = fCapture->CaptureLatencyMax();
	const int64 bufferFrames =
	    static_cast<int64>(Format().u.raw_audio.buffer_size /
	                       (sizeof(float) * fCapture->Channels()));
	bigtime_t delay =
	    downstream + kSendAhead +
	    frames_to_us(captureLatency + bufferFrames + 2 * period, rate) +
	    kScheduleMargin;
	fCapture->Arm(first);
	media_timed_event start(*event);
	start.event_time = fClient.PerformanceTimeForFrame(
	                       static_cast<double>(first - captureLatency)) +
	                   delay;
	HostSource::HandleEvent(&start, lateness, realTimeEvent);
}

int64 JackSource::FillFrames(void* data, int64 frames, SourceTally* tally) {
	int64 total = tally->TotalFrames();
	if (total >= 0)
		frames = std::min(frames, total - fFramesRead);
	if (frames <= 0)
		return 0;
	// HostSource makes each buffer as soon as the one before it has left,
	// a buffer's time before its frames are all captured: the wait covers
	// that, two periods, and JACK's own moods.
	const jack_nframes_t period = fClient.Period();
	bigtime_t wait = frames_to_us(frames + 2 * period, fClient.Rate()) + 100000;
	int64 read = fCapture->Read(static_cast<float*>(data), frames, wait);
	fFramesRead += read;
	return read;
}
