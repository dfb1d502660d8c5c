// CountingConsumer: a minimal buffer consumer with one input. It checks that
// each buffer holds the numbers CountingProducer writes, in order, counts
// the buffers, and recycles each at once.
//
// Threads: the hooks run on the node's control thread; Received() and
// Wrong() may be read from any thread.
#pragma once

#include <atomic>

// The kit's headers can also be included by their own names, as code
// written for the platform does, through the second include folder the
// package exports.
#include <BufferConsumer.h>
#include <MediaEventLooper.h>

class CountingConsumer : public BBufferConsumer, public BMediaEventLooper {
public:
	CountingConsumer(const char* name, const media_format& format);
	~CountingConsumer() override;

	BMediaAddOn* AddOn(int32* internalID) const override;

	// Any thread: buffers received, and of those the ones whose numbers
	// were not the ones expected.
	int32 Received() const { return fReceived.load(); }
	int32 Wrong() const { return fWrong.load(); }

protected:
	void NodeRegistered() override;
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent) override;

	status_t AcceptFormat(const media_destination& destination,
	                      media_format* format) override;
	status_t GetNextInput(int32* cookie, media_input* outInput) override;
	void DisposeInputCookie(int32 cookie) override;
	// We hold the buffer from here on, and must recycle it.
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
	media_format fFormat;
	media_input fInput;
	uint32 fNext = 0;
	std::atomic<int32> fReceived{0};
	std::atomic<int32> fWrong{0};
};
