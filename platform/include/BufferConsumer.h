// The consumer side of a node: the hooks the kit calls on the control thread
// for its inputs and for the buffers that reach them, and the calls by which
// a consumer speaks to its producers. Calls that send a message return once
// it is queued in the producer's port; they may be made from any thread.
#pragma once

#include "Buffer.h"
#include "MediaDefs.h"
#include "MediaKitExport.h"
#include "MediaNode.h"

class BBufferGroup;

// The base of a node that takes buffers in at its inputs. Its hooks run on the
// node's control thread; its calls to producers may be made from any thread.
class MEDIAKIT_EXPORT BBufferConsumer : public virtual BMediaNode {
public:
	// The media type the consumer was made for.
	media_type ConsumerType();

	// Hands `group` to the producer of `source`, reaching its SetBufferGroup
	// (NULL takes the producer's group back to its own). When the producer
	// answers B_OK it owns the group from then on and deletes it; when it
	// refuses, the group stays the caller's. A group has one owner at a
	// time: B_NOT_ALLOWED, without asking the producer, when another node
	// owns it already. Otherwise the producer's status, B_BAD_VALUE for a
	// group that was not made, B_BAD_PORT_ID or B_TIMED_OUT when the
	// producer did not answer.
	static status_t SetOutputBuffersFor(
	    const media_source& source, const media_destination& destination,
	    BBufferGroup* group, void* userData = NULL, int32* changeTag = NULL,
	    bool willReclaim = false, void* _reserved_ = NULL);
	// Reaches the producer's EnableOutput. Returns once the producer answered.
	static status_t SetOutputEnabled(const media_source& source,
	                                 const media_destination& destination,
	                                 bool enabled, void* userData = NULL,
	                                 int32* changeTag = NULL,
	                                 void* _reserved_ = NULL);

protected:
	// A consumer of `consumerType`; adds B_BUFFER_CONSUMER to the node's kinds.
	explicit BBufferConsumer(media_type consumerType);
	~BBufferConsumer() override;

	// Hooks, all run on the control thread.
	//
	// Step 2 of connecting: whether `destination` takes `format`. The hook
	// may narrow the format (fill in wildcards); B_OK to accept it, an error
	// (B_MEDIA_BAD_DESTINATION, B_MEDIA_BAD_FORMAT) to refuse.
	virtual status_t AcceptFormat(const media_destination& destination,
	                              media_format* format) = 0;
	// Lists the inputs: called with `*cookie` 0 first, the hook fills
	// `*outInput`, moves `*cookie` on and answers B_OK, or B_BAD_INDEX after
	// the last.
	virtual status_t GetNextInput(int32* cookie, media_input* outInput) = 0;
	// Ends a listing that GetNextInput began.
	virtual void DisposeInputCookie(int32 cookie) = 0;
	// The consumer now holds the buffer and must recycle it.
	virtual void BufferReceived(BBuffer* buffer) = 0;
	// The producer of `forWhom` says whether it has data (B_DATA_AVAILABLE,
	// B_DATA_NOT_AVAILABLE, B_PRODUCER_STOPPED) from `atPerformanceTime` on.
	virtual void ProducerDataStatus(const media_destination& forWhom,
	                                int32 status,
	                                bigtime_t atPerformanceTime) = 0;
	// The latency of `forWhom`: how long before its start time a buffer must
	// reach it, in µs, and the time source it is counted on. B_OK, or
	// B_MEDIA_BAD_DESTINATION.
	virtual status_t GetLatencyFor(const media_destination& forWhom,
	                               bigtime_t* outLatency,
	                               media_node_id* outTimeSource) = 0;
	// Step 4 of connecting: the input `where` is now connected to `producer`
	// with `withFormat`; the hook fills `*outInput` and answers B_OK, or an
	// error that undoes the connection.
	virtual status_t Connected(const media_source& producer,
	                           const media_destination& where,
	                           const media_format& withFormat,
	                           media_input* outInput) = 0;
	// The input `where` is no longer connected to `producer`.
	virtual void Disconnected(const media_source& producer,
	                          const media_destination& where) = 0;
	// The producer of `consumer` sends `format` from now on, as the change
	// `changeTag`. B_OK to take it, an error to refuse.
	virtual status_t FormatChanged(const media_source& producer,
	                               const media_destination& consumer,
	                               int32 changeTag,
	                               const media_format& format) = 0;
	// The base answers B_ERROR.
	virtual status_t SeekTagRequested(const media_destination& destination,
	                                  bigtime_t targetTime, uint32 flags,
	                                  media_seek_tag* outSeekTag,
	                                  bigtime_t* outTaggedTime,
	                                  uint32* outFlags);

	// Notifications to the producer, which never wait: when the producer's
	// port is full the notification is dropped, counted
	// (kit_dropped_notification_count) and B_WOULD_BLOCK returned. Else
	// B_OK, B_MEDIA_BAD_SOURCE or B_BAD_PORT_ID.
	// Tells the producer of `what` that a buffer came `howMuch` µs late.
	status_t NotifyLateProducer(const media_source& what, bigtime_t howMuch,
	                            bigtime_t performanceTime);
	// Tells the producer of `source` the latency downstream of
	// `destination` (its LatencyChanged).
	status_t SendLatencyChange(const media_source& source,
	                           const media_destination& destination,
	                           bigtime_t newLatency, uint32 flags = 0);
	// Asks the producer of `source` for the buffer after `previousBuffer`.
	// Waits for room in the producer's port like a buffer: an offline
	// stream would stop without it.
	status_t RequestAdditionalBuffer(const media_source& source,
	                                 BBuffer* previousBuffer,
	                                 void* _reserved_ = NULL);
	// The same, for the buffer after the one that started at `startTime`.
	status_t RequestAdditionalBuffer(const media_source& source,
	                                 bigtime_t startTime,
	                                 void* _reserved_ = NULL);

	// Asks the producer of `source` to send `toFormat` to `destination`
	// from now on (its FormatChangeRequested). Waits for the answer (so not
	// from the producer's own control thread) and returns the producer's
	// status, B_MEDIA_BAD_SOURCE, B_BAD_PORT_ID or B_TIMED_OUT: the outcome
	// is this status (no RequestCompleted follows). A producer that agrees
	// makes the change with ChangeFormat, which reaches this consumer's
	// FormatChanged. `*changeTag`, when not NULL, receives a fresh tag for
	// the request.
	status_t RequestFormatChange(const media_source& source,
	                             const media_destination& destination,
	                             const media_format& toFormat, void* userData,
	                             int32* changeTag, void* _reserved_ = NULL);

private:
	friend class BMediaNode;
	// The kit's handler for consumer codes, on the control thread.
	void HandleConsumerMessage(int32 code, const void* data, size_t size);

	media_type fConsumerType;
};
