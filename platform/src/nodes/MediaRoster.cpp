// BMediaRoster: the registry of nodes and the connection protocol. Every
// request to a node goes through its control port and is answered on the
// node's control thread; the roster itself keeps only the table of
// registered nodes, under its own lock. Any thread but a node's own.
#include "MediaRoster.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "BufferConsumer.h"
#include "BufferGroup.h"
#include "BufferProducer.h"
#include "nodes/ConnectionGraph.h"
#include "KitPrivate.h"
#include "KitProtocol.h"
#include "nodes/SendCounts.h"
#include "KitStats.h"
#include "transport/KitTransport.h"
#include "TimeSource.h"

struct roster_data {
	std::mutex lock;
	std::unordered_map<media_node_id, BMediaNode*> nodes;
	// The connections this roster made, to refuse loops.
	ConnectionGraph connections;
};

BMediaRoster::BMediaRoster() : fData(new roster_data) {}

BMediaRoster::~BMediaRoster() {
	delete fData;
}

BMediaRoster* BMediaRoster::Roster(status_t* outError) {
	// Never destroyed: nodes released during the process's exit may still
	// reach it.
	static BMediaRoster* roster = new BMediaRoster;
	if (outError != nullptr)
		*outError = B_OK;
	return roster;
}

BMediaRoster* BMediaRoster::CurrentRoster() {
	return Roster();
}

status_t BMediaRoster::RegisterNode(BMediaNode* node) {
	if (node == nullptr)
		return B_BAD_VALUE;
	if (node->ControlPort() <= 0)
		return B_MEDIA_SYSTEM_FAILURE;
	{
		std::lock_guard<std::mutex> guard(fData->lock);
		if (node->ID() > 0)
			return B_MEDIA_NODE_ALREADY_EXISTS;
		media_node_id id = 0;
		status_t status = kit_current_transport().RegisterNode(
		    node->ControlPort(), node->Kinds(), node->Name(), &id);
		if (status != B_OK)
			return status;
		node->SetRegistered(kit_access(), id);
		fData->nodes.emplace(id, node);
	}
	node->NodeRegistered();
	return B_OK;
}

status_t BMediaRoster::UnregisterNode(BMediaNode* node) {
	if (node == nullptr)
		return B_BAD_VALUE;
	std::lock_guard<std::mutex> guard(fData->lock);
	auto found = fData->nodes.find(node->ID());
	if (found == fData->nodes.end() || found->second != node)
		return B_MEDIA_BAD_NODE;
	fData->nodes.erase(found);
	kit_current_transport().UnregisterNode(node->ID());
	node->SetUnregistered(kit_access());
	return B_OK;
}

BMediaNode* BMediaRoster::NodeFor(media_node_id id) {
	std::lock_guard<std::mutex> guard(fData->lock);
	auto found = fData->nodes.find(id);
	return found != fData->nodes.end() ? found->second : nullptr;
}

status_t BMediaRoster::ReleaseNode(const media_node& node) {
	BMediaNode* object = NodeFor(node.node);
	if (object == nullptr)
		return B_MEDIA_BAD_NODE;
	object->Release();
	return B_OK;
}

status_t BMediaRoster::GetNodeFor(media_node_id id, media_node* clone) {
	if (clone == nullptr)
		return B_BAD_VALUE;
	std::lock_guard<std::mutex> guard(fData->lock);
	auto found = fData->nodes.find(id);
	if (found == fData->nodes.end()) {
		// A node of another process, under the media server: its
		// description, without a reference (only its process holds those).
		media_node_info record;
		if (kit_current_transport().FindNode(id, &record) != B_OK)
			return B_MEDIA_BAD_NODE;
		clone->node = record.node;
		clone->port = record.port;
		clone->kind = record.kinds;
		return B_OK;
	}
	found->second->Acquire();
	*clone = found->second->Node();
	return B_OK;
}

status_t BMediaRoster::GetSystemTimeSource(media_node* clone) {
	if (clone == nullptr)
		return B_BAD_VALUE;
	clone->node = BTimeSource::System()->ID();
	clone->port = -1;
	clone->kind = B_TIME_SOURCE;
	return B_OK;
}

int32 BMediaRoster::CountNodes() {
	std::lock_guard<std::mutex> guard(fData->lock);
	return int32(fData->nodes.size());
}

namespace {

enum endpoint_filter { kAll, kConnected, kFree };

// Enumerates a node's inputs or outputs through its GetNextInput or
// GetNextOutput, answered on its control thread, and disposes the cookie.
template <class Endpoint, class Reply>
status_t list_endpoints(const media_node& node, int32 nextCode,
                        int32 disposeCode, bool consumer,
                        endpoint_filter filter, media_type filterType,
                        Endpoint* out, int32 bufferCount, int32* outTotal) {
	if (outTotal == nullptr || (out == nullptr && bufferCount > 0) ||
	    bufferCount < 0)
		return B_BAD_VALUE;
	if (node.port <= 0)
		return B_MEDIA_BAD_NODE;
	if ((node.kind & (consumer ? B_BUFFER_CONSUMER : B_BUFFER_PRODUCER)) == 0)
		return B_MEDIA_BAD_NODE;

	int32 total = 0;
	int32 cookie = 0;
	status_t status = B_OK;
	// A node that enumerates without end is cut off: no node has this many.
	for (int32 guard = 0; guard < 100000; guard++) {
		kit::cookie_request request{};
		request.cookie = cookie;
		Reply reply{};
		status = kit::request(node.port, nextCode, request, reply);
		if (status != B_OK)
			break;
		cookie = reply.cookie;
		Endpoint endpoint;
		if constexpr (std::is_same_v<Endpoint, media_input>)
			endpoint = reply.input;
		else
			endpoint = reply.output;
		bool connected;
		if constexpr (std::is_same_v<Endpoint, media_input>)
			connected = endpoint.source != media_source::null;
		else
			connected = endpoint.destination != media_destination::null;
		if ((filter == kConnected && !connected) ||
		    (filter == kFree && connected))
			continue;
		if (filterType != B_MEDIA_UNKNOWN_TYPE &&
		    endpoint.format.type != filterType)
			continue;
		if (total < bufferCount)
			out[total] = endpoint;
		total++;
	}
	kit::dispose_cookie_message dispose{cookie};
	kit::post(node.port, disposeCode, &dispose, sizeof(dispose));
	*outTotal = total;
	// The enumeration ends with the node's B_BAD_INDEX (or any error of its
	// own); only a transport failure is the caller's error.
	if (status == B_TIMED_OUT || status == B_BAD_PORT_ID)
		return status;
	return B_OK;
}

} // namespace

status_t BMediaRoster::GetAllInputsFor(const media_node& node,
                                       media_input* outInputs,
                                       int32 bufferCount,
                                       int32* outTotalCount) {
	return list_endpoints<media_input, kit::get_next_input_reply>(
	    node, kit::kConsumerGetNextInput, kit::kConsumerDisposeInputCookie,
	    true, kAll, B_MEDIA_UNKNOWN_TYPE, outInputs, bufferCount,
	    outTotalCount);
}

status_t BMediaRoster::GetConnectedInputsFor(const media_node& node,
                                             media_input* outInputs,
                                             int32 bufferCount,
                                             int32* outTotalCount) {
	return list_endpoints<media_input, kit::get_next_input_reply>(
	    node, kit::kConsumerGetNextInput, kit::kConsumerDisposeInputCookie,
	    true, kConnected, B_MEDIA_UNKNOWN_TYPE, outInputs, bufferCount,
	    outTotalCount);
}

status_t BMediaRoster::GetFreeInputsFor(const media_node& node,
                                        media_input* outInputs,
                                        int32 bufferCount, int32* outTotalCount,
                                        media_type filterType) {
	return list_endpoints<media_input, kit::get_next_input_reply>(
	    node, kit::kConsumerGetNextInput, kit::kConsumerDisposeInputCookie,
	    true, kFree, filterType, outInputs, bufferCount, outTotalCount);
}

status_t BMediaRoster::GetAllOutputsFor(const media_node& node,
                                        media_output* outOutputs,
                                        int32 bufferCount,
                                        int32* outTotalCount) {
	return list_endpoints<media_output, kit::get_next_output_reply>(
	    node, kit::kProducerGetNextOutput, kit::kProducerDisposeOutputCookie,
	    false, kAll, B_MEDIA_UNKNOWN_TYPE, outOutputs, bufferCount,
	    outTotalCount);
}

status_t BMediaRoster::GetConnectedOutputsFor(const media_node& node,
                                              media_output* outOutputs,
                                              int32 bufferCount,
                                              int32* outTotalCount) {
	return list_endpoints<media_output, kit::get_next_output_reply>(
	    node, kit::kProducerGetNextOutput, kit::kProducerDisposeOutputCookie,
	    false, kConnected, B_MEDIA_UNKNOWN_TYPE, outOutputs, bufferCount,
	    outTotalCount);
}

status_t BMediaRoster::GetFreeOutputsFor(const media_node& node,
                                         media_output* outOutputs,
                                         int32 bufferCount,
                                         int32* outTotalCount,
                                         media_type filterType) {
	return list_endpoints<media_output, kit::get_next_output_reply>(
	    node, kit::kProducerGetNextOutput, kit::kProducerDisposeOutputCookie,
	    false, kFree, filterType, outOutputs, bufferCount, outTotalCount);
}

namespace {
// `*outTaken` tells whether the producer refused because the output was
// already reserved or connected (by another consumer).
status_t run_connection_protocol(roster_data& data, const media_source& from,
                                 const media_destination& to,
                                 media_format* ioFormat,
                                 media_output* outOutput,
                                 media_input* outInput, bool* outTaken);

// How often a connection whose free output another consumer took looks
// for the next one, and how long it waits when there is none yet: enough
// for dozens of consumers attaching at once.
constexpr int32 kRaceRetries = 200;
constexpr bigtime_t kRaceRetryPause = 2000;
} // namespace

status_t BMediaRoster::Connect(const media_source& from,
                               const media_destination& to,
                               media_format* ioFormat, media_output* outOutput,
                               media_input* outInput) {
	if (ioFormat == nullptr || outOutput == nullptr || outInput == nullptr)
		return B_BAD_VALUE;
	if (from.port <= 0)
		return B_MEDIA_BAD_SOURCE;
	if (to.port <= 0)
		return B_MEDIA_BAD_DESTINATION;
	// A loop would circulate a buffer without end.
	if (!fData->connections.Reserve(from, to))
		return B_MEDIA_BAD_DESTINATION;
	media_source source = from;
	bool taken = false;
	status_t status = run_connection_protocol(*fData, source, to, ioFormat,
	                                          outOutput, outInput, &taken);
	// Another consumer reserved this free output between the caller's look
	// and this request: the connection takes the producer's next free
	// output instead, so that consumers attaching at once all connect.
	for (int32 attempt = 0; status != B_OK && taken && attempt < kRaceRetries;
	     attempt++) {
		media_node producer;
		producer.port = from.port;
		producer.kind = B_BUFFER_PRODUCER;
		media_output free;
		int32 count = 0;
		if (GetFreeOutputsFor(producer, &free, 1, &count,
		                      B_MEDIA_UNKNOWN_TYPE) != B_OK)
			break;
		if (count < 1) {
			// The winner's connection is still being made; the producer
			// opens its next output when it is done.
			snooze(kRaceRetryPause);
			continue;
		}
		if (free.source.port != from.port)
			break;
		fData->connections.Remove(source, to);
		source = free.source;
		if (!fData->connections.Reserve(source, to))
			return B_MEDIA_BAD_DESTINATION;
		kit_debug("connect to (port %" PRId32 ", id %" PRId32
		          "): output taken by another, trying id %" PRId32,
		          to.port, to.id, source.id);
		status = run_connection_protocol(*fData, source, to, ioFormat,
		                                 outOutput, outInput, &taken);
	}
	if (status != B_OK) {
		fData->connections.Remove(source, to);
	} else if (outOutput->source != source) {
		// The producer connected another of its outputs: record that one.
		fData->connections.Remove(source, to);
		fData->connections.Reserve(outOutput->source, to);
	}
	return status;
}

namespace {

// The five steps of a connection, each a request answered on the node's own
// thread.
status_t run_connection_protocol(roster_data& data, const media_source& from,
                                 const media_destination& to,
                                 media_format* ioFormat,
                                 media_output* outOutput,
                                 media_input* outInput, bool* outTaken) {
	*outTaken = false;
	// Says which step of the protocol refused the connection, and passes its
	// status on.
	auto refused = [&](const char* step, status_t error) {
		kit_debug("connect (port %" PRId32 ", id %" PRId32 ") to (port %" PRId32
		          ", id %" PRId32 "): %s failed: %s",
		          from.port, from.id, to.port, to.id, step,
		          strerror_kit(error));
		return error;
	};

	// 1. The producer looks at the format for this source.
	kit::format_proposal_request proposal{};
	proposal.source = from;
	proposal.format = *ioFormat;
	kit::format_reply proposed{};
	status_t status = kit::request(from.port, kit::kProducerFormatProposal,
	                               proposal, proposed);
	if (status != B_OK)
		return refused("FormatProposal", status);

	// 2. The consumer accepts it, perhaps narrowed.
	kit::accept_format_request accept{};
	accept.destination = to;
	accept.format = proposed.format;
	kit::format_reply accepted{};
	status =
	    kit::request(to.port, kit::kConsumerAcceptFormat, accept, accepted);
	if (status != B_OK)
		return refused("AcceptFormat", status);

	// 3. The producer reserves the output and names it.
	kit::prepare_request prepare{};
	prepare.source = from;
	prepare.destination = to;
	prepare.format = accepted.format;
	kit::prepare_reply prepared{};
	status = kit::request(from.port, kit::kProducerPrepareToConnect, prepare,
	                      prepared);
	if (status != B_OK) {
		*outTaken = status == B_MEDIA_ALREADY_CONNECTED;
		return refused("PrepareToConnect", status);
	}
	kit::terminate_name(prepared.name);

	// 4. The consumer completes its input.
	kit::connected_request connected{};
	connected.source = prepared.source;
	connected.destination = to;
	connected.format = prepared.format;
	memcpy(connected.name, prepared.name, sizeof(connected.name));
	kit::connected_reply input{};
	status_t consumerStatus =
	    kit::request(to.port, kit::kConsumerConnected, connected, input);

	// 5. The producer learns the consumer's answer; on an error it releases
	// the output it reserved.
	kit::connect_request connect{};
	connect.error = consumerStatus;
	connect.source = prepared.source;
	connect.destination = to;
	connect.format = prepared.format;
	memcpy(connect.name, prepared.name, sizeof(connect.name));
	kit::connect_reply named{};
	status = kit::request(from.port, kit::kProducerConnect, connect, named);
	if (consumerStatus != B_OK)
		return refused("Connected", consumerStatus);
	if (status != B_OK) {
		// The consumer thinks it is connected; undo that side too.
		kit::connection_request undo{};
		undo.source = prepared.source;
		undo.destination = to;
		kit::plain_reply ignored;
		kit::request(to.port, kit::kConsumerDisconnected, undo, ignored);
		return refused("Connect", status);
	}

	*ioFormat = prepared.format;
	media_output output;
	output.source = prepared.source;
	output.destination = to;
	output.format = prepared.format;
	memcpy(output.name, prepared.name, sizeof(output.name));
	{
		std::lock_guard<std::mutex> guard(data.lock);
		for (const auto& entry : data.nodes) {
			if (entry.second->ControlPort() == from.port) {
				output.node = entry.second->Node();
				break;
			}
		}
	}
	*outOutput = output;
	*outInput = input.input;
	outInput->name[B_MEDIA_NAME_LENGTH - 1] = '\0';
	kit_debug("connected \"%s\": (port %" PRId32 ", id %" PRId32
	          ") to (port %" PRId32 ", id %" PRId32 ")",
	          output.name, output.source.port, output.source.id, to.port,
	          to.id);
	return B_OK;
}

} // namespace

status_t BMediaRoster::Disconnect(media_node_id, const media_source& source,
                                  media_node_id,
                                  const media_destination& destination) {
	if (source.port <= 0)
		return B_MEDIA_BAD_SOURCE;
	if (destination.port <= 0)
		return B_MEDIA_BAD_DESTINATION;
	kit::connection_request request{};
	request.source = source;
	request.destination = destination;
	kit::plain_reply reply;

	// A producer that lets go of one of its own consumers, from its control
	// thread: its Disconnect runs right here (a request to its own port
	// would wait for itself), and the consumer is told without waiting for
	// its answer, since the consumer may be the one that stopped answering.
	BMediaNode* self = kit_control_thread_node();
	if (self != nullptr && self->ControlPort() == source.port &&
	    self->fProducerThis != nullptr) {
		self->fProducerThis->Disconnect(source, destination);
		self->fProducerThis->fSendCounts->End(destination, B_SEND_END_LET_GO);
		fData->connections.Remove(source, destination);
		request.header.reply_port = 0;
		// A consumer whose port is full (it stopped reading) is told once
		// it has read what is before the notice.
		const status_t told =
		    kit::notify(destination.port, kit::kConsumerDisconnected, &request,
		                sizeof(request));
		if (told == B_WOULD_BLOCK || told == B_TIMED_OUT)
			self->fProducerThis->KeepDisconnection(source, destination);
		kit_current_transport().NoteDisconnected(source, destination);
		kit_debug("disconnect (port %" PRId32 ", id %" PRId32
		          ") from (port %" PRId32 ", id %" PRId32
		          ") by its producer: consumer told: %s",
		          source.port, source.id, destination.port, destination.id,
		          strerror_kit(told));
		return B_OK;
	}

	status_t producerStatus =
	    kit::request(source.port, kit::kProducerDisconnect, request, reply);
	// A producer that did not answer may still be connected: the record
	// stays until it answers or its port goes.
	if (producerStatus != B_TIMED_OUT)
		fData->connections.Remove(source, destination);
	status_t consumerStatus = kit::request(
	    destination.port, kit::kConsumerDisconnected, request, reply);
	kit_debug("disconnect (port %" PRId32 ", id %" PRId32
	          ") from (port %" PRId32 ", id %" PRId32
	          "): producer %s, consumer %s",
	          source.port, source.id, destination.port, destination.id,
	          strerror_kit(producerStatus), strerror_kit(consumerStatus));
	return producerStatus != B_OK ? producerStatus : consumerStatus;
}

namespace {

status_t node_time_request(const media_node& node, int32 code,
                           bigtime_t performanceTime, bigtime_t otherTime,
                           bool immediate) {
	if (node.port <= 0)
		return B_MEDIA_BAD_NODE;
	kit::node_time_request request{};
	request.performance_time = performanceTime;
	request.other_time = otherTime;
	request.immediate = immediate ? 1 : 0;
	kit::plain_reply reply;
	return kit::request(node.port, code, request, reply);
}

} // namespace

status_t BMediaRoster::StartNode(const media_node& node,
                                 bigtime_t atPerformanceTime) {
	return node_time_request(node, kit::kNodeStart, atPerformanceTime, 0,
	                         false);
}

status_t BMediaRoster::StopNode(const media_node& node,
                                bigtime_t atPerformanceTime, bool immediate) {
	return node_time_request(node, kit::kNodeStop, atPerformanceTime, 0,
	                         immediate);
}

status_t BMediaRoster::SeekNode(const media_node& node, bigtime_t toMediaTime,
                                bigtime_t atPerformanceTime) {
	return node_time_request(node, kit::kNodeSeek, atPerformanceTime,
	                         toMediaTime, false);
}

status_t BMediaRoster::SetRunModeNode(const media_node& node,
                                      BMediaNode::run_mode mode) {
	if (node.port <= 0)
		return B_MEDIA_BAD_NODE;
	if (mode < BMediaNode::B_OFFLINE || mode > BMediaNode::B_RECORDING)
		return B_BAD_VALUE;
	kit::node_value_request request{};
	request.value = mode;
	kit::plain_reply reply;
	return kit::request(node.port, kit::kNodeSetRunMode, request, reply);
}

status_t BMediaRoster::SetTimeSourceFor(media_node_id node,
                                        media_node_id timeSource) {
	BMediaNode* object = NodeFor(node);
	if (object == nullptr || BTimeSource::ForID(timeSource) == nullptr)
		return B_MEDIA_BAD_NODE;
	kit::node_value_request request{};
	request.value = timeSource;
	kit::plain_reply reply;
	return kit::request(object->ControlPort(), kit::kNodeSetTimeSource, request,
	                    reply);
}

status_t BMediaRoster::GetLatencyFor(const media_node& node,
                                     bigtime_t* outLatency) {
	if (outLatency == nullptr)
		return B_BAD_VALUE;
	if (node.port <= 0)
		return B_MEDIA_BAD_NODE;
	if ((node.kind & B_BUFFER_PRODUCER) != 0) {
		kit::node_ping_request request{};
		kit::latency_reply reply{};
		status_t status =
		    kit::request(node.port, kit::kProducerGetLatency, request, reply);
		if (status == B_OK)
			*outLatency = reply.latency;
		return status;
	}
	if ((node.kind & B_BUFFER_CONSUMER) == 0)
		return B_MEDIA_BAD_NODE;

	// A consumer alone: what its producers would be told, input by input.
	int32 count = 0;
	status_t status = GetAllInputsFor(node, nullptr, 0, &count);
	if (status != B_OK)
		return status;
	std::vector<media_input> inputs(size_t(std::max(count, int32(0))));
	status = GetAllInputsFor(node, inputs.data(), count, &count);
	if (status != B_OK)
		return status;
	bigtime_t latency = 0;
	for (int32 i = 0; i < count && size_t(i) < inputs.size(); i++) {
		kit::destination_request request{};
		request.destination = inputs[i].destination;
		kit::latency_reply reply{};
		status = kit::request(node.port, kit::kConsumerGetLatencyFor, request,
		                      reply);
		if (status != B_OK)
			return status;
		latency = std::max(latency, reply.latency);
	}
	*outLatency = latency;
	return B_OK;
}

status_t BMediaRoster::PrerollNode(const media_node& node) {
	if (node.port <= 0)
		return B_MEDIA_BAD_NODE;
	kit::node_ping_request request{};
	return kit::request(node.port, kit::kNodePreroll, request);
}

status_t BMediaRoster::SetProducerRate(const media_node& producer,
                                       int32 numerator, int32 denominator) {
	if (producer.port <= 0 || (producer.kind & B_BUFFER_PRODUCER) == 0)
		return B_MEDIA_BAD_NODE;
	if (numerator <= 0 || denominator <= 0)
		return B_BAD_VALUE;
	kit::play_rate_request request{};
	request.numerator = numerator;
	request.denominator = denominator;
	kit::plain_reply reply;
	return kit::request(producer.port, kit::kProducerSetPlayRate, request,
	                    reply);
}

status_t BMediaRoster::SetOutputBuffersFor(const media_source& output,
                                           BBufferGroup* group,
                                           bool willReclaim) {
	return BBufferConsumer::SetOutputBuffersFor(
	    output, media_destination::null, group, nullptr, nullptr, willReclaim);
}

void BMediaRoster::SetRequestTimeout(bigtime_t timeout) {
	kit::set_request_timeout(timeout);
}

bigtime_t BMediaRoster::RequestTimeout() const {
	return kit::request_timeout();
}

int32 kit_node_count() {
	return BMediaRoster::Roster()->CountNodes();
}

namespace {
std::atomic<int32> sThreads{0};
}

void kit_thread_started() {
	sThreads.fetch_add(1);
}

void kit_thread_ended() {
	sThreads.fetch_sub(1);
}

int32 kit_thread_count() {
	return sThreads.load();
}
