// The producer half of the host's sources: one raw-audio output, format
// negotiation, the data status it reports, time stamps, and when each buffer
// leaves. A subclass only fills frames (ToneSource, SoundFileSource).
//
// Every hook runs on the node's control thread. The host follows the stream
// through the SourceTally it shares with the node.
//
// Timing. Buffer n starts at the stream's start time plus the frames sent
// before it divided by the rate. In B_OFFLINE mode the first buffer goes out
// when the node starts and each later one when the consumer asks for it
// (AdditionalBufferRequested), with up to kOfflineMostAhead buffers kept in
// flight (offline_buffers_ahead, OfflineWindow.h), so that the consumer finds
// its next buffers waiting and the threads of the stream each take several in a
// turn instead of handing every buffer over to a thread that must be woken for
// it; and so that a request costs no time spent making a buffer, the source
// makes the next one as soon as it has sent one and keeps it ready (pending)
// until asked. In the other modes each buffer is made ahead too: the first when
// the stream starts, each later one as soon as the one before it was sent (when
// a buffer of the group is free then), so that making a buffer, however long it
// takes, is not part of sending it. Each buffer is sent ahead of its start time
// less the latency that the consumer reported (FindLatencyFor when connecting,
// asked again when starting), by the send-ahead: what the buffer needs to reach
// the consumer's thread, which is this thread's wake-up and the consumer's, so
// twice the larger of the scheduling latencies the kit measures for this thread
// and, when the host named it (FollowConsumer), for the consumer's, at least an
// eighth of a buffer's duration (kSendAheadFloorShare) and at most
// kSendAheadCeiling, plus what late notices added (which decays again
// once many buffers in a row went out in time, late_allowance). One that could
// not be made ahead is made when it is due, and sent earlier by half as much
// again as the longest making took, which is measured. A late notice in any
// real-time mode but B_RECORDING adds its lateness to the send-ahead, above
// the ceiling if need be: the machine is slower than measured. In
// B_INCREASE_LATENCY mode it adds it to the consumer's latency instead, and
// a latency change the consumer reports
// (LatencyChanged) replaces it from the next buffer on. The stream starts at
// the start time the node was given, or later when that time comes too soon
// for the first buffer to arrive in time.
//
// Waiting for a buffer. In the real-time modes the source never blocks its
// control thread on its buffer group: when no buffer is free it looks again
// a little later (kBufferRetry), reading its port in between, so that late
// notices and other messages from the consumer find room there. It gives up
// once kBufferTimeout passed without a buffer. In B_OFFLINE mode, where no
// buffer is late, it waits in RequestBuffer.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "BufferGroup.h"
#include "BufferProducer.h"
#include "LateAllowance.h"
#include "MediaEventLooper.h"
#include "OfflineWindow.h"
#include "StreamMoves.h"
#include "StreamTally.h"

// A complete raw-audio format for these sources: `sampleFormat` is
// one of media_raw_audio_format's B_AUDIO_SHORT, _INT or _FLOAT, in host
// byte order, with buffers of `framesPerBuffer` frames.
media_format host_audio_format(float rate, uint32 channels, uint32 sampleFormat,
                               int32 framesPerBuffer);

// Copies a connection or node name into a B_MEDIA_NAME_LENGTH buffer,
// cutting it short if need be; the copy is always terminated.
void copy_media_name(char* to, const char* from);

class HostSource : public BMediaEventLooper, public BBufferProducer {
public:
	// The send-ahead (see above): the share of a buffer's duration it is at
	// least, its ceiling as measured, and the most late notices can raise it
	// to.
	static constexpr int64 kSendAheadFloorShare = 8;
	static constexpr bigtime_t kSendAheadCeiling = 15000;
	static constexpr bigtime_t kSendAheadLimit = 1000000;
	// How long the source waits for a buffer of its own group to come back.
	static constexpr bigtime_t kBufferTimeout = 2000000;
	// How often it looks for a free buffer while it waits in the real-time
	// modes.
	static constexpr bigtime_t kBufferRetry = 2000;

	const media_format& Format() const { return fFormat; }

	// Any thread: the looper the buffers go to, in this process, whose
	// measured scheduling latency (how late it reads them) the send-ahead
	// then covers too; NULL (the default) before that node goes away.
	void FollowConsumer(const BMediaEventLooper* consumer) {
		fConsumerLooper.store(consumer, std::memory_order_release);
	}

protected:
	// `format` as made by host_audio_format. The tally receives every buffer
	// the source sends.
	HostSource(const media_format& format, std::shared_ptr<SourceTally> tally);
	~HostSource() override;

	// Control thread: writes up to `frames` frames into `data`. Returns the
	// frames written, fewer than asked only at the end of the stream (0 once
	// it is over), or -1 after recording the failure in `tally`.
	virtual int64 FillFrames(void* data, int64 frames, SourceTally* tally) = 0;

	BMediaAddOn* AddOn(int32* internalID) const override;
	void NodeRegistered() override;
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent) override;

	status_t FormatSuggestionRequested(media_type type, int32 quality,
	                                   media_format* format) override;
	status_t FormatProposal(const media_source& output,
	                        media_format* format) override;
	status_t FormatChangeRequested(const media_source& source,
	                               const media_destination& destination,
	                               media_format* ioFormat,
	                               int32* _deprecated_) override;
	status_t GetNextOutput(int32* cookie, media_output* outOutput) override;
	status_t DisposeOutputCookie(int32 cookie) override;
	status_t SetBufferGroup(const media_source& forSource,
	                        BBufferGroup* group) override;
	status_t PrepareToConnect(const media_source& what,
	                          const media_destination& where,
	                          media_format* format, media_source* outSource,
	                          char* outName) override;
	void Connect(status_t error, const media_source& source,
	             const media_destination& destination,
	             const media_format& format, char* ioName) override;
	void Disconnect(const media_source& what,
	                const media_destination& where) override;
	void LateNoticeReceived(const media_source& what, bigtime_t howMuch,
	                        bigtime_t performanceTime) override;
	void EnableOutput(const media_source& what, bool enabled,
	                  int32* _deprecated_) override;
	void AdditionalBufferRequested(const media_source& source,
	                               media_buffer_id previousBuffer,
	                               bigtime_t previousTime,
	                               const media_seek_tag* previousTag) override;
	// The consumer's latency changed while connected (a slower consumer
	// attached behind it, or the slowest left).
	void LatencyChanged(const media_source& source,
	                    const media_destination& destination,
	                    bigtime_t newLatency, uint32 flags) override;
	// Answers kStreamMovesRequest (StreamMoves.h); every other code as the
	// base does.
	status_t HandleMessage(int32 message, const void* data,
	                       size_t size) override;

private:
	enum {
		// A buffer is due to be sent (real-time modes).
		kSendBufferEvent = BTimedEventQueue::B_USER_EVENT + 1,
		// No buffer was free for the one due: look again.
		kRetryBufferEvent,
	};

	bool AcceptsFormat(const media_format& format) const;
	void BeginStream(bigtime_t performanceTime);
	// Takes a buffer from the group and fills it: NULL when none is free
	// (with `*waiting` set, real-time modes) or the stream is over (the
	// frames then 0 or less). Measures how long making it took.
	BBuffer* MakeBuffer(int64* frames, bool* waiting);
	// Fills `buffer` and counts it: NULL, with the buffer recycled, when the
	// stream is over.
	BBuffer* FillBuffer(BBuffer* buffer, int64* frames);
	// Real-time modes: makes the next buffer now, into fPending, if a buffer
	// is free.
	void Prefetch();
	void RecyclePending();

protected:
	// The time before a buffer's start time, beyond the consumer's latency,
	// at which it is made and sent.
	virtual bigtime_t SendAhead() const;
	// The send-ahead's measured part, without what making a buffer costs:
	// twice the thread's scheduling latency within the floor and ceiling,
	// plus what late notices added.
	bigtime_t HandOffAllowance() const;
	// Queues the send of the next buffer; a source that is woken when its
	// frames are in sends by itself instead.
	virtual void ScheduleNextBuffer();
	// Whether the source makes each buffer before it is due (true), or only
	// when it sends it.
	virtual bool MakesAhead() const { return true; }
	void SendNextBuffer();
	bool Streaming() const { return fStreaming; }
	// Whether it looks again for a free buffer (none was free for the
	// buffer due).
	bool WaitingForBuffer() const { return fWaitingSince != 0; }
	int64 FramesSent() const { return fFramesSent; }
	int64 FramesPerBuffer() const { return fFramesPerBuffer; }
	bigtime_t StartTimeAfter(int64 frames) const;
	// The consumer's latency as the source follows it.
	bigtime_t ConsumerLatency() const { return fLatency; }
	// Moves the rest of the stream `by` µs later: the buffers not yet sent
	// start that much later.
	void DelayStream(bigtime_t by);
	// Notes that the stream from the buffer due at `from` on moved `by` µs
	// later, for the consumers' programs to ask about (StreamMoves.h).
	void NoteMove(bigtime_t from, bigtime_t by);

	void EndStream(bigtime_t performanceTime);

private:

	// The moves of the stream, the first kMostMoves of them.
	static constexpr size_t kMostMoves = 256;
	std::vector<stream_move> fMoves;

	media_format fFormat;
	media_output fOutput;
	size_t fFrameSize;
	int64 fFramesPerBuffer;
	// The consumer's latency, plus what late notices added to it.
	bigtime_t fLatency;
	// What late notices added to the send-ahead, and its decay.
	late_allowance fLateAllowance;
	std::atomic<const BMediaEventLooper*> fConsumerLooper{NULL};
	// Owned: made when the stream starts, or handed over by the consumer.
	BBufferGroup* fBufferGroup;
	bool fOutputEnabled;
	bool fStreaming;
	bool fEnded;
	bigtime_t fStreamStart;
	int64 fFramesSent;
	// The next buffer, made before it is due (counted in the tally), until
	// it is sent.
	BBuffer* fPending;
	int64 fPendingFrames;
	// The longest time making one buffer took, in µs, counting it in the
	// tally included, and the time making the last one took.
	bigtime_t fMakeTime;
	bigtime_t fLastMakeTime;
	// When the source began to wait for a free buffer, or 0.
	bigtime_t fWaitingSince;
	std::shared_ptr<SourceTally> fTally;
};
