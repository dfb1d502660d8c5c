// The producer side of a node: the hooks the kit calls on the control thread
// for its outputs, and the calls by which a producer sends buffers and
// speaks to its consumers.
#pragma once

#include "Buffer.h"
#include "MediaDefs.h"
#include "MediaKitExport.h"
#include "MediaNode.h"

class BBufferGroup;

class MEDIAKIT_EXPORT BBufferProducer : public virtual BMediaNode {
public:
	media_type ProducerType();

protected:
	explicit BBufferProducer(media_type producerType);
	~BBufferProducer() override;

	// Hooks, all run on the control thread.
	virtual status_t FormatSuggestionRequested(media_type type, int32 quality,
	                                           media_format* format) = 0;
	virtual status_t FormatProposal(const media_source& output,
	                                media_format* format) = 0;
	virtual status_t FormatChangeRequested(const media_source& source,
	                                       const media_destination& destination,
	                                       media_format* ioFormat,
	                                       int32* _deprecated_) = 0;
	virtual status_t GetNextOutput(int32* cookie, media_output* outOutput) = 0;
	virtual status_t DisposeOutputCookie(int32 cookie) = 0;
	// The producer takes ownership of `group` (which may be NULL) when it
	// answers B_OK; on an error the group stays its caller's.
	virtual status_t SetBufferGroup(const media_source& forSource,
	                                BBufferGroup* group) = 0;
	// The base answers B_ERROR.
	virtual status_t VideoClippingChanged(const media_source& forSource,
	                                      int16 numShorts, int16* clipData,
	                                      const void* display,
	                                      int32* _deprecated_);
	// The base answers the looper's event latency when the node has one,
	// else 0.
	virtual status_t GetLatency(bigtime_t* outLatency);
	virtual status_t PrepareToConnect(const media_source& what,
	                                  const media_destination& where,
	                                  media_format* format,
	                                  media_source* outSource,
	                                  char* outName) = 0;
	virtual void Connect(status_t error, const media_source& source,
	                     const media_destination& destination,
	                     const media_format& format, char* ioName) = 0;
	virtual void Disconnect(const media_source& what,
	                        const media_destination& where) = 0;
	virtual void LateNoticeReceived(const media_source& what, bigtime_t howMuch,
	                                bigtime_t performanceTime) = 0;
	virtual void EnableOutput(const media_source& what, bool enabled,
	                          int32* _deprecated_) = 0;
	// The base answers B_ERROR.
	virtual status_t SetPlayRate(int32 numerator, int32 denominator);
	// The base does nothing.
	virtual void AdditionalBufferRequested(const media_source& source,
	                                       media_buffer_id previousBuffer,
	                                       bigtime_t previousTime,
	                                       const media_seek_tag* previousTag);
	// The base does nothing.
	virtual void LatencyChanged(const media_source& source,
	                            const media_destination& destination,
	                            bigtime_t newLatency, uint32 flags);

	// Sends the buffer's id to the consumer's port; the buffer's header goes
	// with it, its destination set to `destination.id`. B_OK: the consumer
	// now holds the buffer. A negative status (B_BAD_VALUE for a NULL buffer,
	// one that is not held, or a null destination, B_BAD_PORT_ID,
	// B_TIMED_OUT when the consumer's port stayed full) means the buffer was
	// not sent and is still ours. The kit remembers the port: a message
	// naming the buffer that reaches any other port is refused.
	status_t SendBuffer(BBuffer* buffer, const media_destination& destination);
	status_t SendBuffer(BBuffer* buffer, const media_source& source,
	                    const media_destination& destination);
	// Reaches the consumer's ProducerDataStatus. It travels with the
	// buffers, in order, and waits for room in the consumer's port as
	// SendBuffer does: a status dropped or overtaken by a buffer would leave
	// the consumer with the wrong one.
	status_t SendDataStatus(int32 status, const media_destination& destination,
	                        bigtime_t atTime);
	// Asks the consumer of `destination` for its latency (its GetLatencyFor)
	// and waits for the answer. B_OK, the consumer's error, B_BAD_PORT_ID or
	// B_TIMED_OUT; nothing is written on an error.
	status_t FindLatencyFor(const media_destination& destination,
	                        bigtime_t* outLatency,
	                        media_node_id* outTimeSource);

private:
	friend class BMediaNode;
	// The kit's handler for producer codes, on the control thread.
	void HandleProducerMessage(int32 code, const void* data, size_t size);

	media_type fProducerType;
};
