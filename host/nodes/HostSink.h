// The consumer half of the host's sinks: one raw-audio input, the latency it
// reports upstream, and, when it plays out in real time, holding each buffer
// until its start time. Each buffer's bytes go into the sink's StreamTally
// in the order they are played, then to Consume, which a subclass may use
// (SoundFileSink writes them); ChecksumSink keeps only the tally.
//
// Every hook runs on the node's control thread.
//
// Play-out: a buffer that arrives is queued as a B_HANDLE_BUFFER event at
// its start time, with cleanup B_RECYCLE_BUFFER, and is counted and recycled
// when that event comes due; a stop flushes the buffers still queued.
// Without play-out a buffer is counted and recycled as it arrives.
//
// Buffers: once connected, a sink that does not play out hands its producer
// a group of its own (SetOutputBuffersFor), of a few buffers, so that the
// producer can send the next buffer while the sink still works on the last
// one instead of waiting for it to come back. The producer owns the group
// from then on. A sink that plays out keeps to the producer's buffers, which
// the producer sizes from its slowest consumer.
#pragma once

#include <memory>
#include <string>

#include "BufferConsumer.h"
#include "MediaEventLooper.h"
#include "StreamTally.h"

class HostSink : public BMediaEventLooper, public BBufferConsumer {
public:
	const media_raw_audio_format& Format() const { return fFormat; }

protected:
	// `format` is the raw audio the sink takes; fields left 0 take any
	// value. `latency` is what GetLatencyFor reports, in µs.
	HostSink(const media_raw_audio_format& format, bigtime_t latency,
	         bool playOut, std::shared_ptr<StreamTally> tally);
	~HostSink() override;

	// Control thread: the bytes of one buffer, in play order, `frameSize`
	// bytes a frame, after the tally counted them. False after recording a
	// failure in `tally`.
	virtual bool Consume(const void* data, size_t size, size_t frameSize,
	                     StreamTally* tally) = 0;

	BMediaAddOn* AddOn(int32* internalID) const override;
	void NodeRegistered() override;
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent) override;

	status_t AcceptFormat(const media_destination& destination,
	                      media_format* format) override;
	status_t GetNextInput(int32* cookie, media_input* outInput) override;
	void DisposeInputCookie(int32 cookie) override;
	void BufferReceived(BBuffer* buffer) override;
	void ProducerDataStatus(const media_destination& forWhom, int32 status,
	                        bigtime_t atPerformanceTime) override;
	status_t GetLatencyFor(const media_destination& forWhom,
	                       bigtime_t* outLatency,
	                       media_node_id* outTimeSource) override;
	status_t Connected(const media_source& producer,
	                   const media_destination& where,
	                   const media_format& withFormat,
	                   media_input* outInput) override;
	void Disconnected(const media_source& producer,
	                  const media_destination& where) override;
	status_t FormatChanged(const media_source& producer,
	                       const media_destination& consumer, int32 changeTag,
	                       const media_format& format) override;

private:
	media_format OwnFormat() const;
	void PlayBuffer(BBuffer* buffer);
	void HandOverBuffers(const media_source& producer,
	                     const media_destination& where);

	media_input fInput;
	media_raw_audio_format fFormat;
	size_t fFrameSize;
	bigtime_t fLatency;
	bool fPlayOut;
	// Set once Consume failed: later buffers are still counted, not consumed.
	bool fConsumeFailed;
	std::shared_ptr<StreamTally> fTally;
};
