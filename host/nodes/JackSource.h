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
// (the first frame of a cycle ahead of now) and stamps buffer n with the performance time at
// which its first frame was captured (its frame less the ports' capture
// latency, on the JACK clock) plus a delay that is fixed for the stream:
// the capture latency, one buffer, the downstream latency, and the
// hand-off's allowance (HostSource's, from the scheduling latency measured
// on this node's thread, and at least twice what JACK's callbacks took so
// far; at least HostSource's ceiling when no JACK sink plays the stream,
// as a recording then loses nothing by it); of a buffer of whole periods
// only what that allowance needs beyond
// the period in which its last frames are captured. A late notice moves
// the rest of the stream later by what the buffer lacked, in whole periods. A buffer is sent as soon as its
// frames are in: the real-time half wakes the control thread with a message
// (kFramesCaptured) once the ring holds the frames it waits for, and the
// thread makes the buffer and sends it. A look a little after the frames
// were due (kLookEvent) fills what JACK did not give with silence, and ends
// the stream when the server went away. That delay, less the capture
// latency and a sink's playback latency, is what the stream adds between
// the ports: the client's StreamDelay, which the endpoints report to JACK
// on their ports.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "HostSource.h"
#include "JackClient.h"
#include "JackRing.h"
#include "Resampler.h"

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
	// Control thread: the port to wake, with a kFramesCaptured message
	// holding the system time of the cycle that brought them, once the ring
	// holds the frames up to `through` (one message, until the next call).
	void WakeWhenCaptured(port_id port, int64 through);
	// Control thread: whether the ring holds `frames` frames from the next
	// one on (or holes JACK left in them).
	bool Captured(int64 frames) const;
	// Control thread: the next frame the stream takes.
	int64 NextFrame() const { return fNext; }
	// Any thread: how late, at most, the process callback has had the
	// frames since the client was activated: from its cycle's start to the
	// callback's end, µs.
	bigtime_t CallbackLateness() const {
		return fCallbackLateness.load(std::memory_order_relaxed);
	}
	// Any thread: whether an end was asked for.
	bool EndRequested() const {
		return fEndRequested.load(std::memory_order_acquire);
	}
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
	// Real-time thread: the end of the last cycle's frames. Control thread:
	// the frame it waits for and where to send the wake-up.
	std::atomic<int64> fCapturedThrough{INT64_MIN};
	std::atomic<int64> fWakeThrough{INT64_MAX};
	std::atomic<port_id> fWakePort{-1};
	std::atomic<bigtime_t> fCallbackLateness{0};

	// Control thread only: the next frame the stream takes, and the record
	// being read (its header already taken).
	int64 fNext = 0;
	jack_record_reader fRecord;
};

class JackSource : public HostSource {
public:
	// The real-time half's message: the frames a buffer waits for are in.
	// Its data is the system time at which their cycle began.
	static constexpr int32 kFramesCaptured = 0x6a6b6361;

	// `format` as host_audio_format makes it for float samples, one channel
	// for each port of `capture`, at the client's rate, or at another, to
	// which the source converts with libsoxr on its control thread.
	// `playsToJack`: the stream goes to JACK sinks of the same client, so
	// that the delay it stamps is what JACK's latency of the ports is to
	// report.
	JackSource(JackClient& client, std::shared_ptr<JackCapture> capture,
	           const media_format& format, std::shared_ptr<SourceTally> tally,
	           bool playsToJack);
	~JackSource() override;

protected:
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent) override;
	int64 FillFrames(void* data, int64 frames, SourceTally* tally) override;
	status_t HandleMessage(int32 message, const void* data,
	                       size_t size) override;
	void ScheduleNextBuffer() override;
	bool MakesAhead() const override { return false; }
	bigtime_t SendAhead() const override { return 0; }
	// A buffer that came late moves the rest of the stream later by what
	// it lacked, so that the next ones are in time.
	void LateNoticeReceived(const media_source& what, bigtime_t howMuch,
	                        bigtime_t performanceTime) override;

private:
	enum {
		// Frames are overdue: fill what is missing, or end.
		kLookEvent = BTimedEventQueue::B_USER_EVENT + 16,
	};

	// Sends every buffer whose frames are in (or, `force`d, the next one
	// whatever is in), then waits for the next.
	void SendCaptured(bool force);
	// The frames of the JACK clock, from the next one on, that the next
	// buffer takes: its own, or with a converter what it needs to make them.
	int64 ServerFramesNeeded() const;
	// FillFrames through the converter.
	int64 FillConverted(float* data, int64 frames);

	JackClient& fClient;
	std::shared_ptr<JackCapture> fCapture;
	bool fStarted;
	int64 fFramesRead;
	bool fPlaysToJack;
	// The stream's delay, in frames, as stamped now; the start time of the
	// first buffer stamped with it, and by how much it grew then.
	int64 fDelayFrames;
	bigtime_t fDelayedFrom;
	bigtime_t fDelayedBy;

	// Conversion from the server's rate to the stream's, when `format` has
	// another: the server's frames that went in, the stream's frames that
	// buffers took, what the converter made beyond those, and how far the
	// converter lags, in the server's frames.
	resampler_ptr fResampler;
	double fRatio = 1;
	int64 fConvertedIn = 0;
	int64 fConvertedOut = 0;
	std::vector<float> fPending;
	std::vector<float> fCaptured;
	std::vector<float> fMade;
	int64 fLagFrames = 0;
};
