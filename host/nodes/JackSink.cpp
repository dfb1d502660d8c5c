// The JACK sink; see JackSink.h. JackPlayback::Process runs on JACK's
// real-time thread and touches only the ports, the ring and atomics;
// everything else runs on the node's control thread or the host's.
#include "JackSink.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "OS.h"
#include "TimeSource.h"

namespace {

// How much the ring holds: this many seconds of audio, and at least a few
// of the node's buffers.
constexpr double kRingSeconds = 2.0;
constexpr int64 kRingBuffers = 8;
// How often the host's thread looks whether the converter's last frames
// are queued, at the end of a run.
constexpr bigtime_t kPollInterval = 1000;
// A buffer whose first frame lands this close to where the one before it
// ended follows on from it: its start time was rounded to microseconds.
constexpr int64 kFollowOnFrames = 2;
// The message that has the control thread queue the converter's last
// frames.
constexpr int32 kDrainConverter = 0x4a534401;

} // namespace

JackPlayback::JackPlayback(JackClient& client, int32 channels,
                           const std::string& prefix, int64 bufferFrames)
    : fClient(client), fFrameBytes(0) {
	sem_init(&fRoom, 0, 0);
	jack_register_ports(client.Handle(), prefix, channels, JackPortIsOutput,
	                    &fPorts, &fPortNames);
	fFrameBytes = std::max<size_t>(fPorts.size(), 1) * sizeof(float);
	int64 frames = std::max(static_cast<int64>(kRingSeconds * client.Rate()),
	                        kRingBuffers * bufferFrames);
	fRing = std::make_unique<JackRing>(
	    static_cast<size_t>(frames) * fFrameBytes +
	    kRingBuffers * sizeof(jack_record_header) * 64);
}

JackPlayback::~JackPlayback() {
	sem_destroy(&fRoom);
}

void JackPlayback::Process(int64 frame, jack_nframes_t frames) {
	const size_t channels = fPorts.size();
	float* outputs[64];
	const size_t used = std::min<size_t>(channels, 64);
	for (size_t c = 0; c < used; c++) {
		outputs[c] =
		    static_cast<float*>(jack_port_get_buffer(fPorts[c], frames));
		memset(outputs[c], 0, frames * sizeof(float));
	}
	const int64 end = frame + frames;
	int64 at = frame;
	while (at < end) {
		if (!fRecord.have) {
			if (!fRecord.TakeHeader(*fRing, fFrameBytes))
				break;
			fRecordLate = false;
		}
		if (fRecord.frame < at) {
			// Too late for its place: what belonged to cycles gone by is
			// dropped, the rest plays on time.
			int64 late = std::min(at - fRecord.frame, fRecord.left);
			if (!fRecordLate) {
				fLateRecords.fetch_add(1, std::memory_order_relaxed);
				fRecordLate = true;
			}
			fLateFrames.fetch_add(late, std::memory_order_relaxed);
			fRecord.Skip(*fRing, late, fFrameBytes);
			continue;
		}
		if (fRecord.frame >= end)
			break;
		at = fRecord.frame;
		int64 take = std::min(fRecord.left, end - at);
		// Deinterleaved in pieces, through a small buffer on the stack.
		float piece[256];
		const int64 pieceFrames = std::max<int64>(
		    1, 256 / static_cast<int64>(fFrameBytes / sizeof(float)));
		for (int64 done = 0; done < take;) {
			int64 count = std::min(pieceFrames, take - done);
			fRing->Read(piece, static_cast<size_t>(count) * fFrameBytes);
			const size_t offset = static_cast<size_t>(at - frame + done);
			for (int64 f = 0; f < count; f++) {
				for (size_t c = 0; c < used; c++)
					outputs[c][offset + f] = piece[f * channels + c];
			}
			done += count;
		}
		fRecord.Advance(take);
		at += take;
	}
	fPlayedThrough.store(end, std::memory_order_release);
	// What this cycle read is published (the ring's release store): a
	// writer that said it waits before that looks at the room again.
	std::atomic_thread_fence(std::memory_order_seq_cst);
	if (fWriterWaiting.load(std::memory_order_relaxed) &&
	    fWriterWaiting.exchange(false, std::memory_order_acq_rel))
		sem_post(&fRoom);
}

void JackPlayback::ServerGone() {
	fWriterWaiting.store(false, std::memory_order_relaxed);
	sem_post(&fRoom);
}

void JackPlayback::UpdateLatency(jack_latency_callback_mode_t mode) {
	if (mode == JackCaptureLatency) {
		// What leaves these ports was captured the stream's delay before it
		// is played out: that less the playback latency after them. Nothing
		// when no JACK source stamps the stream (a tone, a file).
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

bool JackPlayback::Queue(int64 frame, const float* data, int64 frames,
                         bigtime_t wait) {
	const size_t bytes = static_cast<size_t>(frames) * fFrameBytes;
	const jack_record_header header = {frame, static_cast<uint32>(frames), 0};
	if (sizeof(header) + bytes > fRing->Capacity()) {
		fOverruns.fetch_add(1, std::memory_order_relaxed);
		return false;
	}
	const bigtime_t deadline = system_time() + wait;
	while (fRing->WriteSpace() < sizeof(header) + bytes) {
		// Nobody reads the ring once the server is gone: the run is ending,
		// and nothing is counted against the sink.
		if (fClient.ServerGone())
			return false;
		if (system_time() >= deadline) {
			fOverruns.fetch_add(1, std::memory_order_relaxed);
			return false;
		}
		// The wish first, then a look: either the callback sees the wish,
		// or this sees what the callback read.
		fWriterWaiting.store(true, std::memory_order_relaxed);
		std::atomic_thread_fence(std::memory_order_seq_cst);
		if (fRing->WriteSpace() >= sizeof(header) + bytes ||
		    fClient.ServerGone())
			continue;
		struct timespec until;
		until.tv_sec = static_cast<time_t>(deadline / 1000000);
		until.tv_nsec = static_cast<long>(deadline % 1000000) * 1000;
		while (sem_clockwait(&fRoom, CLOCK_MONOTONIC, &until) != 0 &&
		       errno == EINTR) {
		}
	}
	fWriterWaiting.store(false, std::memory_order_relaxed);
	fRing->Write(&header, sizeof(header));
	fRing->Write(data, bytes);
	fQueuedThrough.store(frame + frames, std::memory_order_release);
	return true;
}

bool JackPlayback::Played() const {
	return fPlayedThrough.load(std::memory_order_acquire) >=
	       fQueuedThrough.load(std::memory_order_acquire);
}

// #pragma mark - The node

namespace {

media_raw_audio_format jack_sink_format(double rate) {
	media_raw_audio_format format = media_raw_audio_format::wildcard;
	format.frame_rate = static_cast<float>(rate);
	return format;
}

} // namespace

JackSink::JackSink(JackClient& client, std::shared_ptr<JackPlayback> playback,
                   media_node_id clock, std::shared_ptr<StreamTally> tally,
                   double streamRate, int64 bufferFrames)
    : BMediaNode("JACK Sink"),
      HostSink(jack_sink_format(streamRate != 0 ? streamRate : client.Rate()),
               0, false, std::move(tally)),
      fClient(client), fPlayback(std::move(playback)), fClock(clock),
      fStartTime(0), fReportedLatency(-1), fHaveNext(false), fNextFrame(0),
      fResampler(NULL, soxr_delete) {
	if (streamRate != 0 && streamRate != client.Rate()) {
		fRatio = client.Rate() / streamRate;
		fResampler = make_resampler(
		    streamRate, client.Rate(),
		    static_cast<unsigned>(std::max(fPlayback->Channels(), 1)));
		fResamplerLag = resampler_lag(streamRate, client.Rate(), bufferFrames);
	}
}

JackSink::~JackSink() {
	Quit();
}

bigtime_t JackSink::Latency() const {
	int64 frames = static_cast<int64>(fPlayback->PlaybackLatencyMax()) +
	               fClient.Period() + fResamplerLag;
	return static_cast<bigtime_t>(frames * 1000000.0 / fClient.Rate());
}

status_t JackSink::GetLatencyFor(const media_destination& forWhom,
                                 bigtime_t* outLatency,
                                 media_node_id* outTimeSource) {
	status_t status =
	    HostSink::GetLatencyFor(forWhom, outLatency, outTimeSource);
	if (status == B_OK) {
		*outLatency = Latency();
		fReportedLatency = *outLatency;
	}
	return status;
}

void JackSink::BufferReceived(BBuffer* buffer) {
	if (buffer != NULL)
		fStartTime = buffer->Header()->start_time;
	HostSink::BufferReceived(buffer);
}

void JackSink::ReportLatencyChange() {
	// JACK's latency callback changed what the ports are connected to, or
	// how far: the producer hears of it (it never waits for that).
	bigtime_t latency = Latency();
	if (fReportedLatency < 0 || latency == fReportedLatency)
		return;
	fReportedLatency = latency;
	int32 cookie = 0;
	media_input input;
	if (GetNextInput(&cookie, &input) == B_OK &&
	    input.source != media_source::null)
		SendLatencyChange(input.source, input.destination, latency);
}

int64 JackSink::FrameFor(bigtime_t startTime) const {
	double frame;
	if (TimeSource()->ID() == fClock) {
		frame = fClient.FrameForPerformanceTime(startTime);
	} else {
		// Another clock: through the system time, by JACK's own estimate of
		// how its clock runs against the system's.
		frame =
		    fClient.FrameForRealTime(TimeSource()->RealTimeFor(startTime, 0));
	}
	return static_cast<int64>(std::llround(frame)) -
	       fPlayback->PlaybackLatencyMax();
}

bool JackSink::Consume(const void* data, size_t size, size_t frameSize,
                       StreamTally*) {
	const media_raw_audio_format& format = Format();
	const size_t channels = format.channel_count;
	if (frameSize == 0 || channels == 0)
		return true;
	ReportLatencyChange();
	const int64 frames = static_cast<int64>(size / frameSize);
	const size_t ports = static_cast<size_t>(fPlayback->Channels());
	if (fSamples.size() < static_cast<size_t>(frames) * ports)
		fSamples.resize(static_cast<size_t>(frames) * ports);
	float* out = fSamples.data();
	for (int64 f = 0; f < frames; f++) {
		for (size_t c = 0; c < ports; c++) {
			size_t from =
			    static_cast<size_t>(f) * channels + std::min(c, channels - 1);
			float sample = 0;
			switch (format.format) {
			case media_raw_audio_format::B_AUDIO_SHORT:
				sample = static_cast<const int16*>(data)[from] / 32768.0f;
				break;
			case media_raw_audio_format::B_AUDIO_INT:
				sample = static_cast<float>(
				    static_cast<const int32*>(data)[from] / 2147483648.0);
				break;
			default:
				sample = static_cast<const float*>(data)[from];
				break;
			}
			*out++ = c < channels ? sample : 0.0f;
		}
	}

	if (fResampler != NULL) {
		QueueResampled(fSamples.data(), frames);
		return true;
	}
	int64 frame = FrameFor(fStartTime);
	if (fHaveNext && std::llabs(frame - fNextFrame) <= kFollowOnFrames)
		frame = fNextFrame;
	fHaveNext = true;
	fNextFrame = frame + frames;
	bigtime_t duration =
	    static_cast<bigtime_t>(frames * 1000000.0 / fClient.Rate());
	fPlayback->Queue(frame, fSamples.data(), frames, 2 * duration + 200000);
	return true;
}

void JackSink::QueueResampled(const float* samples, int64 frames) {
	// Where this buffer's first frame plays, and where the converted
	// stream has it: a buffer that does not follow on from the last (a
	// gap, a jump of the clock) moves the converted stream there.
	const int64 frame = FrameFor(fStartTime);
	const int64 expected =
	    fBase + static_cast<int64>(std::llround(fInputFrames * fRatio));
	if (!fHaveNext || std::llabs(frame - expected) > kFollowOnFrames + 1) {
		fBase = frame - static_cast<int64>(std::llround(fInputFrames * fRatio));
	}
	fHaveNext = true;
	const size_t ports = static_cast<size_t>(fPlayback->Channels());
	const size_t room = static_cast<size_t>(std::ceil(frames * fRatio)) + 1024;
	if (fResampled.size() < room * ports)
		fResampled.resize(room * ports);
	size_t used = 0;
	size_t made = 0;
	soxr_process(fResampler.get(), samples, static_cast<size_t>(frames), &used,
	             fResampled.data(), room, &made);
	fInputFrames += static_cast<int64>(used);
	if (made == 0)
		return;
	bigtime_t duration =
	    static_cast<bigtime_t>(made * 1000000.0 / fClient.Rate());
	fPlayback->Queue(fBase + fOutputFrames, fResampled.data(),
	                 static_cast<int64>(made), 2 * duration + 200000);
	fOutputFrames += static_cast<int64>(made);
}

void JackSink::DrainConverter(bigtime_t timeout) {
	if (fResampler == NULL)
		return;
	if (write_port_etc(ControlPort(), kDrainConverter, NULL, 0,
	                   B_RELATIVE_TIMEOUT, timeout) != B_OK)
		return;
	const bigtime_t deadline = system_time() + timeout;
	while (!fDrained.load(std::memory_order_acquire) &&
	       system_time() < deadline)
		snooze(kPollInterval);
}

status_t JackSink::HandleMessage(int32 message, const void* data,
                                 size_t size) {
	if (message != kDrainConverter)
		return HostSink::HandleMessage(message, data, size);
	if (fResampler != NULL && fHaveNext) {
		const size_t ports = static_cast<size_t>(fPlayback->Channels());
		const size_t room = 4096;
		if (fResampled.size() < room * ports)
			fResampled.resize(room * ports);
		for (;;) {
			size_t made = 0;
			soxr_process(fResampler.get(), NULL, 0, NULL, fResampled.data(),
			             room, &made);
			if (made == 0)
				break;
			bigtime_t duration =
			    static_cast<bigtime_t>(made * 1000000.0 / fClient.Rate());
			fPlayback->Queue(fBase + fOutputFrames, fResampled.data(),
			                 static_cast<int64>(made), 2 * duration + 200000);
			fOutputFrames += static_cast<int64>(made);
		}
	}
	fDrained.store(true, std::memory_order_release);
	return B_OK;
}
