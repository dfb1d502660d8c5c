// The producer side of a node: the hooks the kit calls on the control thread
// for its outputs, and the calls by which a producer sends buffers and
// speaks to its consumers.
#pragma once

#include "Buffer.h"
#include "MediaDefs.h"
#include "MediaKitExport.h"
#include "MediaNode.h"

class BBufferGroup;

// The base of a node that sends buffers out of its outputs. Its hooks run on
// the node's control thread.
class MEDIAKIT_EXPORT BBufferProducer : public virtual BMediaNode {
public:
	// The media type the producer was made for.
	media_type ProducerType();

protected:
	// A producer of `producerType`; adds B_BUFFER_PRODUCER to the node's kinds.
	explicit BBufferProducer(media_type producerType);
	~BBufferProducer() override;

	// Hooks, all run on the control thread.
	//
	// The format the producer would give for `type` at `quality`, in
	// `*format`. B_OK, or B_MEDIA_BAD_FORMAT for a type it does not make.
	virtual status_t FormatSuggestionRequested(media_type type, int32 quality,
	                                           media_format* format) = 0;
	// Step 1 of connecting: whether `output` can give `*format`, which the hook
	// may narrow. B_OK, B_MEDIA_BAD_SOURCE or B_MEDIA_BAD_FORMAT.
	virtual status_t FormatProposal(const media_source& output,
	                                media_format* format) = 0;
	// A consumer asks for `*ioFormat` on the connection from `source` to
	// `destination`. B_OK when the producer makes the change (with
	// ChangeFormat), an error to refuse.
	virtual status_t FormatChangeRequested(const media_source& source,
	                                       const media_destination& destination,
	                                       media_format* ioFormat,
	                                       int32* _deprecated_) = 0;
	// Lists the outputs: called with `*cookie` 0 first, the hook fills
	// `*outOutput`, moves `*cookie` on and answers B_OK, or B_BAD_INDEX after
	// the last.
	virtual status_t GetNextOutput(int32* cookie, media_output* outOutput) = 0;
	// Ends a listing that GetNextOutput began.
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
	// Step 3 of connecting: reserves `what` for `where` with `*format` (which
	// the hook may narrow), and gives the connection's source and name
	// (B_MEDIA_NAME_LENGTH bytes). B_OK, B_MEDIA_BAD_SOURCE,
	// B_MEDIA_ALREADY_CONNECTED or B_MEDIA_BAD_FORMAT.
	virtual status_t PrepareToConnect(const media_source& what,
	                                  const media_destination& where,
	                                  media_format* format,
	                                  media_source* outSource,
	                                  char* outName) = 0;
	// Step 5 of connecting: the consumer's answer. On `error` B_OK the output
	// is connected to `destination` with `format` (the hook may rename it in
	// `ioName`); on an error it releases what PrepareToConnect reserved.
	virtual void Connect(status_t error, const media_source& source,
	                     const media_destination& destination,
	                     const media_format& format, char* ioName) = 0;
	// The output `what` is no longer connected to `where`.
	virtual void Disconnect(const media_source& what,
	                        const media_destination& where) = 0;
	// A consumer of `what` got a buffer `howMuch` µs late (the buffer due at
	// `performanceTime`).
	virtual void LateNoticeReceived(const media_source& what, bigtime_t howMuch,
	                                bigtime_t performanceTime) = 0;
	// Turns sending on `what` on or off.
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
	// not sent and is still ours. A full port is waited for up to the request
	// timeout in B_OFFLINE and B_RECORDING; in the real-time modes only until
	// the buffer is due to have left this node (its start time less the
	// node's event latency), so a consumer that stopped reading holds no
	// producer. The kit remembers the port: a message naming the buffer that
	// reaches any other port is refused.
	status_t SendBuffer(BBuffer* buffer, const media_destination& destination);
	// The same; `source` names the output it is sent from.
	status_t SendBuffer(BBuffer* buffer, const media_source& source,
	                    const media_destination& destination);
	// Reaches the consumer's ProducerDataStatus, without waiting: when the
	// consumer's port is full the status is kept, and goes out ahead of the
	// next buffer sent to that destination, or from the control loop as
	// soon as there is room, so that it keeps its place before the buffers
	// after it. A newer status for the same destination replaces one still
	// kept (counted in kit_dropped_notification_count): the consumer learns
	// the latest. B_OK (sent or kept), B_MEDIA_BAD_DESTINATION,
	// B_BAD_PORT_ID or B_NO_MEMORY.
	status_t SendDataStatus(int32 status, const media_destination& destination,
	                        bigtime_t atTime);
	// Asks the consumer of `destination` for its latency (its GetLatencyFor)
	// and waits for the answer. B_OK, the consumer's error, B_BAD_PORT_ID or
	// B_TIMED_OUT; nothing is written on an error.
	status_t FindLatencyFor(const media_destination& destination,
	                        bigtime_t* outLatency,
	                        media_node_id* outTimeSource);

	// Format changes of a connected output. Each waits for the consumer's
	// answer (so not from the consumer's own control thread) and returns
	// its status, B_BAD_VALUE for a NULL format, B_MEDIA_BAD_DESTINATION
	// for a null destination, B_BAD_PORT_ID or B_TIMED_OUT.
	// Asks whether the consumer of `forDestination` would take `*format`
	// (its AcceptFormat, which may narrow wildcards into `*format`, written
	// on B_OK only). Nothing changes yet.
	status_t ProposeFormatChange(media_format* format,
	                             const media_destination& forDestination);
	// Tells the consumer that buffers from `forSource` come in `*format`
	// from now on (its FormatChanged, with a fresh change tag).
	status_t ChangeFormat(const media_source& forSource,
	                      const media_destination& forDestination,
	                      media_format* format);

private:
	friend class BMediaNode;
	friend class BMediaEventLooper;
	// A producer that lets go of a consumer runs its own Disconnect.
	friend class BMediaRoster;
	// The program that holds a producer reads its send counts directly
	// (get_own_media_send_counts, MediaServices.h).
	friend struct send_counts_access;
	// Waits for room in a consumer's full port for the buffer message
	// `message` of `size` bytes, as long as the run mode allows (see
	// BufferProducer.cpp). B_OK, B_TIMED_OUT or B_BAD_PORT_ID.
	status_t WaitToSend(port_id port, bigtime_t startTime, const void* message,
	                    size_t size);
	// The kit's handler for producer codes, on the control thread.
	void HandleProducerMessage(int32 code, const void* data, size_t size);
	// Sends the data statuses still kept, for every destination or for
	// `destination` alone, waiting for room up to the request timeout or
	// not at all. B_OK once none is kept for it.
	status_t SendKeptDataStatus(const media_destination* destination,
	                            bool wait);
	bool HasKeptDataStatus() const;
	// A disconnection this producer made itself whose consumer's port was
	// full: kept, and sent from the control loop once there is room.
	void KeepDisconnection(const media_source& source,
	                       const media_destination& destination);
	bool HasKeptDisconnection() const;
	void SendKeptDisconnections();

	media_type fProducerType;
	// Data statuses that found their consumer's port full.
	struct kept_data_status* fKeptStatus;
	// What was sent to each destination, for other programs to read.
	struct send_counts* fSendCounts;
};
