// The JACK source: a node that records from JACK input ports and produces
// buffers of 32-bit float, interleaved, one channel per port, at the
// server's rate.
//
// Two halves. JackCapture is the real-time half: in JACK's process callback
// it interleaves the ports' samples into records {first frame, frames,
// samples} in a fixed lock-free ring, and counts what did not fit. The
// JackSource node (a HostSource, so every hook runs on its control thread)
// takes the frames out of the ring as each buffer is due.
//
// Time. When the node starts it picks the frame at which the stream begins
// (a cycle ahead of now) and stamps buffer n with the performance time at
// which its first frame was captured (its frame less the ports' capture
// latency, on the JACK clock) plus a fixed delay: the downstream latency,
// the time for one buffer to fill, and a margin of two periods. So a buffer
// can be sent once its frames are in, and a sink that plays buffers at
// their start times plays what was captured that fixed delay later.
// HostSource makes each buffer ahead, as soon as the one before it left:
// FillFrames then waits on the control thread, about a buffer's time, for
// its frames to be captured.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "HostSource.h"
#include "JackClient.h"
#include "JackRing.h"

class JackCapture : public JackEndpoint {
public:
	// Registers `channels` input ports named PREFIX_1, PREFIX_2, … on
	// `client`. Check Ports().size() == channels for success.
	JackCapture(JackClient& client, int32 channels, const std::string& prefix);
	~JackCapture() override;

	// Host's thread.
	const std::vector<std::string>& Ports() const { return fPortNames; }
	int32 Channels() const { return static_cast<int32>(fPorts.size()); }

	// Real-time thread.
	void Process(int64 frame, jack_nframes_t frames) override;
	void UpdateLatency(jack_latency_callback_mode_t mode) override;

	// Control thread: frames from `frame` on go into the ring.
	void Arm(int64 frame);
	// Control thread: fills `frames` frames from the next one on, waiting
	// up to `wait` µs for frames not yet captured (then silence). Returns
	// fewer only when the server went away or an end was asked for, with
	// what the ring still held.
	int64 Read(float* data, int64 frames, bigtime_t wait);
	// Any thread: ends the stream at the next buffer.
	void RequestEnd() { fEndRequested.store(true, std::memory_order_release); }

	// Any thread.
	jack_nframes_t CaptureLatencyMin() const { return fLatencyMin.load(); }
	jack_nframes_t CaptureLatencyMax() const { return fLatencyMax.load(); }
	// Records the ring had no room for (the control thread fell behind).
	int64 Overruns() const { return fOverruns.load(); }
	// Times the control thread waited in vain and filled silence.
	int64 Underruns() const { return fUnderruns.load(); }
	// Frames the stream holds as silence for a hole in what JACK gave.
	int64 GapFrames() const { return fGapFrames.load(); }

private:
	// Frames in one record at most: a period is split into records of this
	// size, so that the interleaving buffer is fixed.
	static constexpr jack_nframes_t kRecordFrames = 1024;

	JackClient& fClient;
	std::vector<jack_port_t*> fPorts;
	std::vector<std::string> fPortNames;
	size_t fFrameBytes;
	std::unique_ptr<JackRing> fRing;
	// Real-time thread only.
	std::vector<float> fInterleaved;

	std::atomic<int64> fStart{INT64_MAX};
	std::atomic<bool> fEndRequested{false};
	std::atomic<jack_nframes_t> fLatencyMin{0};
	std::atomic<jack_nframes_t> fLatencyMax{0};
	std::atomic<int64> fOverruns{0};
	std::atomic<int64> fUnderruns{0};
	std::atomic<int64> fGapFrames{0};

	// Control thread only: the next frame the stream takes, and the record
	// being read (its header already taken).
	int64 fNext = 0;
	jack_record_reader fRecord;
};

class JackSource : public HostSource {
public:
	// `format` as host_audio_format makes it for float samples, one channel
	// for each port of `capture`, at the client's rate.
	JackSource(JackClient& client, std::shared_ptr<JackCapture> capture,
	           const media_format& format, std::shared_ptr<SourceTally> tally);
	~JackSource() override;

protected:
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent) override;
	int64 FillFrames(void* data, int64 frames, SourceTally* tally) override;

private:
	JackClient& fClient;
	std::shared_ptr<JackCapture> fCapture;
	bool fStarted;
	int64 fFramesRead;
};
