// The roster: registers nodes and connects them. Every call that concerns a
// node is a request written to the node's control port and answered on the
// node's own control thread; the caller waits for the answer up to the
// roster's timeout, so a dead or stuck node gives B_TIMED_OUT or
// B_BAD_PORT_ID, never a hang. Any thread except a node's own control thread
// may call it; calls from one thread run one at a time.
#pragma once

#include "MediaDefs.h"
#include "MediaKitExport.h"
#include "MediaNode.h"

class BBufferGroup;

// The roster of the process: it registers nodes, connects and disconnects them,
// and starts, stops and sets them up, each through a request to the node's
// control port.
class MEDIAKIT_EXPORT BMediaRoster {
public:
	// The process's roster, made on first use.
	static BMediaRoster* Roster(status_t* outError = NULL);
	// The same as Roster().
	static BMediaRoster* CurrentRoster();

	// Gives the node an id and calls its NodeRegistered on this thread.
	// B_OK; B_BAD_VALUE for NULL; B_MEDIA_NODE_ALREADY_EXISTS.
	status_t RegisterNode(BMediaNode* node);
	// Forgets the node without deleting it. B_OK or B_MEDIA_BAD_NODE.
	status_t UnregisterNode(BMediaNode* node);
	// Drops the caller's reference; the last one unregisters and deletes the
	// node (its destructor stops its control thread). B_OK or
	// B_MEDIA_BAD_NODE.
	status_t ReleaseNode(const media_node& node);
	// Looks a registered node up and takes a reference for the caller.
	status_t GetNodeFor(media_node_id node, media_node* clone);
	// The registered node with that id, or NULL: for hosts that made the
	// node themselves.
	BMediaNode* NodeFor(media_node_id node);
	// The system time source as a media_node (its id; it has no port). B_OK, or
	// B_BAD_VALUE for NULL.
	status_t GetSystemTimeSource(media_node* clone);
	// The number of registered nodes.
	int32 CountNodes();

	// Listing a node's inputs and outputs (all of them, the connected ones,
	// or the free ones, optionally of one media type): up to `bufferCount`
	// into the array, and the number there are in `*outTotalCount`, which
	// may be larger. B_OK; B_BAD_VALUE for a NULL count or array;
	// B_MEDIA_BAD_NODE for a node that has no such side; B_BAD_PORT_ID or
	// B_TIMED_OUT when the node did not answer.
	// @{
	status_t GetAllInputsFor(const media_node& node, media_input* outInputs,
	                         int32 bufferCount, int32* outTotalCount);
	status_t GetConnectedInputsFor(const media_node& node,
	                               media_input* outInputs, int32 bufferCount,
	                               int32* outTotalCount);
	status_t GetFreeInputsFor(const media_node& node, media_input* outInputs,
	                          int32 bufferCount, int32* outTotalCount,
	                          media_type filterType = B_MEDIA_UNKNOWN_TYPE);
	status_t GetAllOutputsFor(const media_node& node, media_output* outOutputs,
	                          int32 bufferCount, int32* outTotalCount);
	status_t GetConnectedOutputsFor(const media_node& node,
	                                media_output* outOutputs, int32 bufferCount,
	                                int32* outTotalCount);
	status_t GetFreeOutputsFor(const media_node& node, media_output* outOutputs,
	                           int32 bufferCount, int32* outTotalCount,
	                           media_type filterType = B_MEDIA_UNKNOWN_TYPE);
	// @}

	// Runs the connection protocol: the producer's FormatProposal, the
	// consumer's AcceptFormat, the producer's PrepareToConnect, the
	// consumer's Connected, and the producer's Connect with the consumer's
	// status. Any failure is returned with the node's own status, and a
	// reservation made by PrepareToConnect is released again. When the
	// producer answers that `from` is already reserved or connected (another
	// consumer took it first), the connection is made to the producer's next
	// free output instead, looked up again; `outOutput` says which.
	// B_MEDIA_BAD_DESTINATION, before any node is asked, for a connection
	// that would close a loop of connections this roster made (a node to
	// itself, or to a node upstream of it): a buffer would circulate without
	// end.
	status_t Connect(const media_source& from, const media_destination& to,
	                 media_format* ioFormat, media_output* outOutput,
	                 media_input* outInput);
	// The producer's Disconnect, then the consumer's Disconnected. Called by
	// the producer itself on its control thread (to let go of a consumer),
	// its Disconnect runs at once and the consumer is told without waiting
	// for its answer.
	status_t Disconnect(media_node_id sourceNode, const media_source& source,
	                    media_node_id destinationNode,
	                    const media_destination& destination);

	// Asks the node to start at `atPerformanceTime` (its Start hook). B_OK,
	// B_MEDIA_BAD_NODE, B_BAD_PORT_ID or B_TIMED_OUT.
	status_t StartNode(const media_node& node, bigtime_t atPerformanceTime);
	// Asks the node to stop at `atPerformanceTime`, or at once when `immediate`
	// (its Stop hook). Codes as StartNode.
	status_t StopNode(const media_node& node, bigtime_t atPerformanceTime,
	                  bool immediate = false);
	// Asks the node to move to media time `toMediaTime` at `atPerformanceTime`
	// (its Seek hook). Codes as StartNode.
	status_t SeekNode(const media_node& node, bigtime_t toMediaTime,
	                  bigtime_t atPerformanceTime = 0);
	// Sets the node's run mode (its SetRunMode hook follows). B_OK, B_BAD_VALUE
	// for a mode out of range, B_MEDIA_BAD_NODE, B_BAD_PORT_ID or B_TIMED_OUT.
	status_t SetRunModeNode(const media_node& node, BMediaNode::run_mode mode);
	// B_MEDIA_BAD_NODE when either id names nothing registered.
	status_t SetTimeSourceFor(media_node_id node, media_node_id timeSource);
	// The latency of `node` as the nodes upstream of it see it: a
	// producer's GetLatency (its own latency and that of everything
	// downstream of it); for a node that is only a consumer, the largest
	// latency its inputs report (GetLatencyFor), 0 when it has none.
	// B_BAD_VALUE, B_MEDIA_BAD_NODE, B_BAD_PORT_ID, B_TIMED_OUT or the
	// node's error.
	status_t GetLatencyFor(const media_node& node, bigtime_t* outLatency);
	// Reaches the node's Preroll, and returns once it returned: the node
	// gets ready to start without delay. B_OK, B_MEDIA_BAD_NODE,
	// B_BAD_PORT_ID or B_TIMED_OUT.
	status_t PrerollNode(const media_node& node);
	// Asks the producer to play at `numerator` / `denominator` of its normal
	// rate (its SetPlayRate, whose base answers B_ERROR). The producer's
	// status; B_BAD_VALUE for a rate that is not positive,
	// B_MEDIA_BAD_NODE for a node that is not a producer.
	status_t SetProducerRate(const media_node& producer, int32 numerator,
	                         int32 denominator);
	// Hands `group` to the producer of `output`, as a consumer would (see
	// BBufferConsumer::SetOutputBuffersFor): the producer's once it answers
	// B_OK, still the caller's otherwise.
	status_t SetOutputBuffersFor(const media_source& output,
	                             BBufferGroup* group, bool willReclaim = false);

	// Sets how long a request waits for its answer (5 s unless set).
	void SetRequestTimeout(bigtime_t timeout);
	// How long a request waits for its answer, in µs.
	bigtime_t RequestTimeout() const;

private:
	BMediaRoster();
	~BMediaRoster();
	BMediaRoster(const BMediaRoster&) = delete;
	BMediaRoster& operator=(const BMediaRoster&) = delete;

	struct roster_data* fData;
};
