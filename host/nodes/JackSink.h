// The JACK sink: a node that plays the buffers it receives through JACK
// output ports, one port a channel, each buffer at its start time.
//
// Two halves. The JackSink node (a HostSink, so every hook runs on its
// control thread) turns each buffer into 32-bit float and queues it in a
// fixed lock-free ring as a record {frame, frames, samples}: the frame of
// the JACK clock at which its first sample goes into the ports' buffers,
// which is its start time less the ports' playback latency. JackPlayback is
// the real-time half: in JACK's process callback it copies the records that
// fall into the cycle to the ports, silence where there is none, and drops
// and counts what came too late for its cycle.
//
// The sink reports upstream, as its latency, the largest playback latency
// of what its ports are connected to plus one period: a buffer must be in
// the ring before the cycle that plays its first frame begins. JACK's
// latency callback updates it, and the next buffer tells the producer
// (SendLatencyChange).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "HostSink.h"
#include "JackClient.h"
#include "JackRing.h"
#include "Resampler.h"

class JackPlayback : public JackEndpoint {
public:
	// Registers `channels` output ports named PREFIX_1, PREFIX_2, … on
	// `client`, with a ring for `bufferFrames`-frame buffers. Check
	// Ports().size() == channels for success.
	JackPlayback(JackClient& client, int32 channels, const std::string& prefix,
	             int64 bufferFrames);
	~JackPlayback() override;

	// Host's thread.
	const std::vector<std::string>& Ports() const { return fPortNames; }
	int32 Channels() const { return static_cast<int32>(fPorts.size()); }

	// Real-time thread.
	void Process(int64 frame, jack_nframes_t frames) override;
	void UpdateLatency(jack_latency_callback_mode_t mode) override;
	// JACK's shutdown thread: wakes a writer waiting for room.
	void ServerGone() override;

	// Control thread: queues `frames` interleaved frames to go into the
	// ports' buffers from frame `frame` on. Waits up to `wait` µs for room;
	// false (and counted) when there was none.
	bool Queue(int64 frame, const float* data, int64 frames, bigtime_t wait);

	// Any thread.
	jack_nframes_t PlaybackLatencyMin() const { return fLatencyMin.load(); }
	jack_nframes_t PlaybackLatencyMax() const { return fLatencyMax.load(); }
	// Records that came after their first frame's cycle had begun, and the
	// frames of them that were dropped for it.
	int64 LateRecords() const { return fLateRecords.load(); }
	int64 LateFrames() const { return fLateFrames.load(); }
	// Records the ring had no room for.
	int64 Overruns() const { return fOverruns.load(); }
	// Whether everything queued has been through the ports.
	bool Played() const;

private:
	JackClient& fClient;
	std::vector<jack_port_t*> fPorts;
	std::vector<std::string> fPortNames;
	size_t fFrameBytes;
	std::unique_ptr<JackRing> fRing;

	std::atomic<jack_nframes_t> fLatencyMin{0};
	std::atomic<jack_nframes_t> fLatencyMax{0};
	std::atomic<int64> fLateRecords{0};
	std::atomic<int64> fLateFrames{0};
	std::atomic<int64> fOverruns{0};
	// Control thread: the end of what was queued; real-time thread: the
	// frame up to which the ports have been filled.
	std::atomic<int64> fQueuedThrough{INT64_MIN};
	std::atomic<int64> fPlayedThrough{INT64_MIN};

	// The writer's wish to be woken once the callback has read, and the
	// semaphore it sleeps on meanwhile.
	std::atomic<bool> fWriterWaiting{false};
	sem_t fRoom;

	// Real-time thread only: the record being played, header taken.
	jack_record_reader fRecord;
	bool fRecordLate = false;
};

class JackSink : public HostSink {
public:
	// The sink takes 16- and 32-bit integer and float samples in any
	// number of channels up to its ports', at the server's rate, or at
	// `streamRate` when that is not 0: it then converts them to the
	// server's with libsoxr on its control thread, in buffers of
	// `bufferFrames`, and reports the converter's lag as latency too.
	// `clock` is the id of the time source on `client`'s clock.
	JackSink(JackClient& client, std::shared_ptr<JackPlayback> playback,
	         media_node_id clock, std::shared_ptr<StreamTally> tally,
	         double streamRate = 0, int64 bufferFrames = 0);
	~JackSink() override;

	// Control thread: the latency it reports, in µs.
	bigtime_t Latency() const;
	// Host's thread, once the stream has come whole: has the control thread
	// queue what the converter still holds (the stream's last frames), and
	// waits up to `timeout` µs for that. Nothing without a converter.
	void DrainConverter(bigtime_t timeout);

protected:
	bool Consume(const void* data, size_t size, size_t frameSize,
	             StreamTally* tally) override;
	void BufferReceived(BBuffer* buffer) override;
	status_t GetLatencyFor(const media_destination& forWhom,
	                       bigtime_t* outLatency,
	                       media_node_id* outTimeSource) override;
	status_t HandleMessage(int32 message, const void* data,
	                       size_t size) override;

private:
	int64 FrameFor(bigtime_t startTime) const;
	void ReportLatencyChange();

	JackClient& fClient;
	std::shared_ptr<JackPlayback> fPlayback;
	media_node_id fClock;
	bigtime_t fStartTime;
	// What GetLatencyFor last told, or -1.
	bigtime_t fReportedLatency;
	bool fHaveNext;
	int64 fNextFrame;
	std::vector<float> fSamples;

	// Conversion to the server's rate, when the stream has another: the
	// frames that went in and came out since fBase, the frame of the JACK
	// clock at which the converted stream's first frame plays.
	resampler_ptr fResampler;
	double fRatio = 1;
	// How far the converted stream may lag, in the server's frames.
	int64 fResamplerLag = 0;
	int64 fBase = 0;
	int64 fInputFrames = 0;
	int64 fOutputFrames = 0;
	std::vector<float> fResampled;
	std::atomic<bool> fDrained{false};
	// Queues `frames` converted frames.
	void QueueResampled(const float* samples, int64 frames);
};
