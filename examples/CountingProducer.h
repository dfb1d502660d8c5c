// CountingProducer: a minimal buffer producer with one output. Once started
// it sends `count` buffers, each filled with consecutive 32-bit numbers
// (buffer n holds n * words, n * words + 1, ...), stamped with its start
// time on the node's time source, one buffer duration apart.
//
// Threads: every hook runs on the node's control thread (the event looper's
// loop); the constructor and destructor run on the thread that makes and
// releases the node. Nothing here takes a lock: only the control thread
// touches the node's state.
#pragma once

#include <mediakit/BufferGroup.h>
#include <mediakit/BufferProducer.h>
#include <mediakit/MediaEventLooper.h>

class CountingProducer : public BBufferProducer, public BMediaEventLooper {
public:
	CountingProducer(const media_format& format, int32 count);
	~CountingProducer() override;

	BMediaAddOn* AddOn(int32* internalID) const override;

protected:
	// BMediaNode / BMediaEventLooper
	void NodeRegistered() override;
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent) override;

	// BBufferProducer: formats and the one output.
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

	// BBufferProducer: connecting.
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

private:
	enum { kSendEvent = BTimedEventQueue::B_USER_EVENT };

	void SendBuffer(bigtime_t startTime);

	media_format fFormat;
	media_output fOutput;
	// Ours: made when the output connects, deleted when it disconnects or
	// when a consumer hands us a group of its own, which is then ours.
	BBufferGroup* fGroup = NULL;
	bigtime_t fLatency = 0;
	bigtime_t fDuration = 0;
	int32 fCount;
	int32 fSent = 0;
	bool fEnabled = true;
};
