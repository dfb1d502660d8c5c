// BBufferProducer: the kit's handler for producer messages (on the control
// thread), and the calls a producer makes to its consumers (any thread).
#include "BufferProducer.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "BufferGroup.h"
#include "KitPrivate.h"
#include "KitProtocol.h"
#include "nodes/SendCounts.h"
#include "transport/KitTransport.h"
#include "MediaEventLooper.h"
#include "TimeSource.h"

// Data statuses whose consumer's port was full when they were sent: the
// latest for each destination, in the order they were first kept. Any
// thread; one lock.
struct kept_data_status {
	std::mutex lock;
	std::vector<kit::data_status_message> statuses;
	// Whether `statuses` may hold any: read without the lock.
	std::atomic<bool> any{false};
	// Consumers' ports that stayed full for a whole wait in a real-time
	// mode: the next buffers for them are tried without waiting, until one
	// goes through. `anyFull` is read without the lock.
	std::vector<port_id> fullPorts;
	std::atomic<bool> anyFull{false};
	// Disconnections by this producer that found their consumer's port
	// full (a consumer that stopped reading, let go): each goes out once
	// there is room, after what the consumer still has to read, so that it
	// learns it is no longer connected when it reads again. `anyDisconnection`
	// is read without the lock.
	std::vector<kit::connection_request> disconnections;
	std::atomic<bool> anyDisconnection{false};
};

namespace {

// Disconnections kept at most; past it the oldest is dropped (counted).
constexpr size_t kMostKeptDisconnections = 64;

} // namespace

BBufferProducer::BBufferProducer(media_type producerType)
    : BMediaNode("unnamed node"), fProducerType(producerType),
      fKeptStatus(new kept_data_status), fSendCounts(new send_counts) {
	AddNodeKind(B_BUFFER_PRODUCER);
	fProducerThis = this;
}

BBufferProducer::~BBufferProducer() {
	for (size_t i = 0; i < fKeptStatus->statuses.size(); i++)
		kit::count_dropped_notification();
	delete fKeptStatus;
	delete fSendCounts;
}

media_type BBufferProducer::ProducerType() {
	return fProducerType;
}

status_t BBufferProducer::VideoClippingChanged(const media_source&, int16,
                                               int16*, const void*, int32*) {
	return B_ERROR;
}

status_t BBufferProducer::GetLatency(bigtime_t* outLatency) {
	if (outLatency == nullptr)
		return B_BAD_VALUE;
	auto* looper = dynamic_cast<BMediaEventLooper*>(this);
	*outLatency = looper != nullptr
	                  ? looper->EventLatency() + looper->SchedulingLatency()
	                  : 0;
	return B_OK;
}

status_t BBufferProducer::SetPlayRate(int32, int32) {
	return B_ERROR;
}

void BBufferProducer::AdditionalBufferRequested(const media_source&,
                                                media_buffer_id, bigtime_t,
                                                const media_seek_tag*) {}

void BBufferProducer::LatencyChanged(const media_source&,
                                     const media_destination&, bigtime_t,
                                     uint32) {}

status_t BBufferProducer::SendBuffer(BBuffer* buffer,
                                     const media_destination& destination) {
	if (buffer == nullptr || destination.port <= 0)
		return B_BAD_VALUE;
	// A status kept for this consumer goes first, as it was sent first.
	if (HasKeptDataStatus()) {
		status_t status = SendKeptDataStatus(&destination, true);
		if (status != B_OK)
			return status;
	}
	media_header* header = buffer->Header();
	fSendCounts->NoteBuffer(header->start_time);
	header->destination = destination.id;
	header->buffer = buffer->ID();
	// The consumer's side takes the buffer only from the port it was sent
	// to, so that nobody can name it to another node meanwhile.
	status_t noted = kit_note_buffer_sent(buffer, destination.port);
	if (noted != B_OK)
		return noted;
	kit::buffer_message message{};
	message.buffer = buffer->ID();
	message.destination = destination;
	message.sent_at = system_time();
	status_t status =
	    write_port_etc(destination.port, kit::kConsumerBufferReceived, &message,
	                   sizeof(message), B_RELATIVE_TIMEOUT, 0);
	if (status == B_WOULD_BLOCK) {
		status = WaitToSend(destination.port, header->start_time, &message,
		                    sizeof(message));
	} else if (status == B_OK &&
	           fKeptStatus->anyFull.load(std::memory_order_relaxed)) {
		kept_data_status& kept = *fKeptStatus;
		std::lock_guard<std::mutex> guard(kept.lock);
		std::erase(kept.fullPorts, destination.port);
		kept.anyFull.store(!kept.fullPorts.empty(), std::memory_order_relaxed);
	}
	if (status != B_OK)
		kit_note_buffer_sent(buffer, 0);
	fSendCounts->Count(destination, status == B_OK);
	return status;
}

// The consumer's port is full. Offline and recording, the stream is exact:
// the producer waits as long as any request may. In the real-time modes a
// buffer is of use only while it can still reach its consumers in time, so
// the wait ends when the buffer is due to have left this producer (its
// start time less the producer's event latency, in real time), and a port
// that stayed full that long is not waited for again until a buffer gets
// into it: one consumer that stopped reading costs the others one such wait.
status_t BBufferProducer::WaitToSend(port_id port, bigtime_t startTime,
                                     const void* message, size_t size) {
	const run_mode mode = RunMode();
	status_t status;
	if (mode == B_OFFLINE || mode == B_RECORDING) {
		status = write_port_etc(port, kit::kConsumerBufferReceived, message,
		                        size, B_RELATIVE_TIMEOUT,
		                        kit::request_timeout());
	} else {
		// A port that stayed full for the last buffer is not waited for
		// again: a consumer that stopped reading costs one wait, not one
		// for every buffer.
		kept_data_status& kept = *fKeptStatus;
		if (kept.anyFull.load(std::memory_order_relaxed)) {
			std::lock_guard<std::mutex> guard(kept.lock);
			if (std::find(kept.fullPorts.begin(), kept.fullPorts.end(),
			              port) != kept.fullPorts.end())
				return B_TIMED_OUT;
		}
		bigtime_t latency = 0;
		if (auto* looper = dynamic_cast<BMediaEventLooper*>(this))
			latency = looper->EventLatency();
		const bigtime_t deadline =
		    TimeSource()->RealTimeFor(startTime, latency);
		status = write_port_etc(port, kit::kConsumerBufferReceived, message,
		                        size, B_ABSOLUTE_TIMEOUT, deadline);
		if (status == B_WOULD_BLOCK || status == B_TIMED_OUT) {
			std::lock_guard<std::mutex> guard(kept.lock);
			try {
				kept.fullPorts.push_back(port);
				kept.anyFull.store(true, std::memory_order_relaxed);
			} catch (const std::bad_alloc&) {
			}
		}
	}
	return status == B_WOULD_BLOCK ? B_TIMED_OUT : status;
}

status_t BBufferProducer::SendBuffer(BBuffer* buffer, const media_source&,
                                     const media_destination& destination) {
	return SendBuffer(buffer, destination);
}

status_t BBufferProducer::SendDataStatus(int32 status,
                                         const media_destination& destination,
                                         bigtime_t atTime) {
	if (destination.port <= 0)
		return B_MEDIA_BAD_DESTINATION;
	kit::data_status_message message{};
	message.destination = destination;
	message.status = status;
	message.at_time = atTime;

	kept_data_status& kept = *fKeptStatus;
	std::lock_guard<std::mutex> guard(kept.lock);
	auto found = std::find_if(kept.statuses.begin(), kept.statuses.end(),
	                          [&](const kit::data_status_message& k) {
		                          return k.destination == destination;
	                          });
	if (found != kept.statuses.end()) {
		// One is still waiting for room: this one takes its place.
		*found = message;
		kit::count_dropped_notification();
		return B_OK;
	}
	status_t sent =
	    write_port_etc(destination.port, kit::kConsumerProducerDataStatus,
	                   &message, sizeof(message), B_RELATIVE_TIMEOUT, 0);
	if (sent != B_WOULD_BLOCK)
		return sent;
	try {
		kept.statuses.push_back(message);
	} catch (const std::bad_alloc&) {
		return B_NO_MEMORY;
	}
	kept.any.store(true, std::memory_order_release);
	// The control loop sends it once there is room; it may be waiting for
	// a message with nothing due, so it is woken to look.
	write_port_etc(ControlPort(), kit::kNodeWake, nullptr, 0,
	               B_RELATIVE_TIMEOUT, 0);
	return B_OK;
}

void BBufferProducer::KeepDisconnection(const media_source& source,
                                        const media_destination& destination) {
	kept_data_status& kept = *fKeptStatus;
	std::lock_guard<std::mutex> guard(kept.lock);
	if (kept.disconnections.size() >= kMostKeptDisconnections) {
		kit::count_dropped_notification();
		kept.disconnections.erase(kept.disconnections.begin());
	}
	kit::connection_request request{};
	request.source = source;
	request.destination = destination;
	kept.disconnections.push_back(request);
	kept.anyDisconnection.store(true, std::memory_order_release);
}

bool BBufferProducer::HasKeptDisconnection() const {
	return fKeptStatus->anyDisconnection.load(std::memory_order_acquire);
}

void BBufferProducer::SendKeptDisconnections() {
	kept_data_status& kept = *fKeptStatus;
	std::lock_guard<std::mutex> guard(kept.lock);
	for (auto it = kept.disconnections.begin();
	     it != kept.disconnections.end();) {
		const status_t status =
		    write_port_etc(it->destination.port, kit::kConsumerDisconnected,
		                   &*it, sizeof(*it), B_RELATIVE_TIMEOUT, 0);
		if (status == B_OK || status == B_BAD_PORT_ID) {
			// Told, or gone and nobody is left to tell.
			kit_debug("disconnect (port %" PRId32 ", id %" PRId32
			          ") from (port %" PRId32 ", id %" PRId32
			          ") by its producer: consumer told later: %s",
			          it->source.port, it->source.id, it->destination.port,
			          it->destination.id, strerror_kit(status));
			it = kept.disconnections.erase(it);
		} else {
			++it;
		}
	}
	kept.anyDisconnection.store(!kept.disconnections.empty(),
	                            std::memory_order_release);
}

bool BBufferProducer::HasKeptDataStatus() const {
	return fKeptStatus->any.load(std::memory_order_acquire);
}

status_t
BBufferProducer::SendKeptDataStatus(const media_destination* destination,
                                    bool wait) {
	kept_data_status& kept = *fKeptStatus;
	std::lock_guard<std::mutex> guard(kept.lock);
	status_t result = B_OK;
	for (auto it = kept.statuses.begin(); it != kept.statuses.end();) {
		if (destination != nullptr && it->destination != *destination) {
			++it;
			continue;
		}
		const port_id port = it->destination.port;
		status_t status =
		    wait ? kit::post(port, kit::kConsumerProducerDataStatus, &*it,
		                     sizeof(*it))
		         : write_port_etc(port, kit::kConsumerProducerDataStatus,
		                          &*it, sizeof(*it), B_RELATIVE_TIMEOUT, 0);
		if (status == B_OK) {
			it = kept.statuses.erase(it);
		} else if (status == B_BAD_PORT_ID) {
			// The consumer is gone: nobody is left to tell.
			kit::count_dropped_notification();
			it = kept.statuses.erase(it);
		} else {
			result = status == B_WOULD_BLOCK ? B_TIMED_OUT : status;
			++it;
		}
	}
	kept.any.store(!kept.statuses.empty(), std::memory_order_release);
	return result;
}

status_t BBufferProducer::FindLatencyFor(const media_destination& destination,
                                         bigtime_t* outLatency,
                                         media_node_id* outTimeSource) {
	if (destination.port <= 0)
		return B_MEDIA_BAD_DESTINATION;
	kit::destination_request request{};
	request.destination = destination;
	kit::latency_reply reply{};
	status_t status = kit::request(destination.port,
	                               kit::kConsumerGetLatencyFor, request, reply);
	if (status != B_OK)
		return status;
	if (outLatency != nullptr)
		*outLatency = reply.latency;
	if (outTimeSource != nullptr)
		*outTimeSource = reply.time_source;
	return B_OK;
}

status_t
BBufferProducer::ProposeFormatChange(media_format* format,
                                     const media_destination& forDestination) {
	if (format == nullptr)
		return B_BAD_VALUE;
	if (forDestination.port <= 0)
		return B_MEDIA_BAD_DESTINATION;
	kit::accept_format_request request{};
	request.destination = forDestination;
	request.format = *format;
	kit::format_reply reply{};
	status_t status = kit::request(forDestination.port,
	                               kit::kConsumerAcceptFormat, request, reply);
	if (status == B_OK)
		*format = reply.format;
	return status;
}

status_t BBufferProducer::ChangeFormat(const media_source& forSource,
                                       const media_destination& forDestination,
                                       media_format* format) {
	if (format == nullptr)
		return B_BAD_VALUE;
	if (forDestination.port <= 0)
		return B_MEDIA_BAD_DESTINATION;
	kit::format_changed_request request{};
	request.source = forSource;
	request.destination = forDestination;
	request.change_tag = kit::next_change_tag();
	request.format = *format;
	kit::plain_reply reply;
	return kit::request(forDestination.port, kit::kConsumerFormatChanged,
	                    request, reply);
}

void BBufferProducer::HandleProducerMessage(int32 code, const void* data,
                                            size_t size) {
	switch (code) {
	case kit::kProducerLateNotice: {
		kit::late_notice_message message;
		if (!kit::read_message(data, size, &message))
			break;
		fSendCounts->CountLateNotice();
		LateNoticeReceived(message.source, message.how_much,
		                   message.performance_time);
		return;
	}
	case kit::kProducerAdditionalBuffer: {
		kit::additional_buffer_message message;
		if (!kit::read_message(data, size, &message))
			break;
		AdditionalBufferRequested(
		    message.source, message.previous_buffer, message.previous_time,
		    message.has_tag != 0 ? &message.tag : nullptr);
		return;
	}
	case kit::kProducerLatencyChanged: {
		kit::latency_changed_message message;
		if (!kit::read_message(data, size, &message))
			break;
		LatencyChanged(message.source, message.destination, message.latency,
		               message.flags);
		return;
	}
	case kit::kProducerDisposeOutputCookie: {
		kit::dispose_cookie_message message;
		if (!kit::read_message(data, size, &message))
			break;
		DisposeOutputCookie(message.cookie);
		return;
	}
	case kit::kProducerFormatSuggestion: {
		kit::format_suggestion_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::format_reply reply;
		status_t status = FormatSuggestionRequested(
		    media_type(request.type), request.quality, &reply.format);
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kProducerFormatProposal: {
		kit::format_proposal_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::format_reply reply;
		reply.format = request.format;
		status_t status = FormatProposal(request.source, &reply.format);
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kProducerFormatChangeRequested: {
		kit::format_change_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::format_reply reply;
		reply.format = request.format;
		status_t status = FormatChangeRequested(
		    request.source, request.destination, &reply.format, nullptr);
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kProducerGetNextOutput: {
		kit::cookie_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::get_next_output_reply reply{};
		reply.cookie = request.cookie;
		status_t status = GetNextOutput(&reply.cookie, &reply.output);
		reply.output.name[B_MEDIA_NAME_LENGTH - 1] = '\0';
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kProducerSetBufferGroup: {
		kit::set_buffer_group_request request;
		if (!kit::read_message(data, size, &request))
			break;
		if (request.group == 0) {
			kit::reply(request.header, SetBufferGroup(request.source, nullptr));
			return;
		}
		// The group is this node's from now on, unless another node owns
		// it already; if this node refuses it, it is the caller's again.
		status_t status;
		port_id previous = 0;
		BBufferGroup* group =
		    kit_adopt_group(request.group, ControlPort(), &previous, &status);
		if (group != nullptr) {
			status = SetBufferGroup(request.source, group);
			if (status != B_OK)
				kit_return_group(request.group, ControlPort(), previous);
		}
		kit::reply(request.header, status);
		return;
	}
	case kit::kProducerGetLatency: {
		kit::node_ping_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::latency_reply reply{};
		status_t status = GetLatency(&reply.latency);
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kProducerPrepareToConnect: {
		kit::prepare_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::prepare_reply reply{};
		reply.format = request.format;
		status_t status =
		    PrepareToConnect(request.source, request.destination, &reply.format,
		                     &reply.source, reply.name);
		kit::terminate_name(reply.name);
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kProducerConnect: {
		kit::connect_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::terminate_name(request.name);
		kit::connect_reply reply{};
		memcpy(reply.name, request.name, sizeof(reply.name));
		Connect(request.error, request.source, request.destination,
		        request.format, reply.name);
		kit::terminate_name(reply.name);
		// The producer's process records the connection with the media
		// server (one end is its own port), to be undone should either
		// side's process die; before the answer, so that the connection is
		// known once the roster's Connect returns.
		if (request.error == B_OK) {
			fSendCounts->Begin(request.destination);
			kit_current_transport().NoteConnected(request.source,
			                                      request.destination);
		}
		kit::reply(request.header, reply, B_OK);
		return;
	}
	case kit::kProducerDisconnect: {
		kit::connection_request request;
		if (!kit::read_message(data, size, &request))
			break;
		Disconnect(request.source, request.destination);
		// The media server undoes a connection whose consumer went away;
		// every other disconnection came through a roster.
		int32 why = B_SEND_END_DISCONNECTED;
		if (request.header.cookie == kit::kUndoPortDeletedCookie)
			why = B_SEND_END_CONSUMER_GONE;
		else if (request.header.cookie == kit::kUndoProcessDiedCookie)
			why = B_SEND_END_PROCESS_DIED;
		fSendCounts->End(request.destination, why);
		kit_current_transport().NoteDisconnected(request.source,
		                                         request.destination);
		kit::reply(request.header, B_OK);
		return;
	}
	case kit::kProducerEnableOutput: {
		kit::enable_output_request request;
		if (!kit::read_message(data, size, &request))
			break;
		EnableOutput(request.source, request.enabled != 0, nullptr);
		kit::reply(request.header, B_OK);
		return;
	}
	case kit::kProducerGetSendCounts: {
		kit::send_counts_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::send_counts_reply reply{};
		reply.late_notices =
		    fSendCounts->lateNotices.load(std::memory_order_relaxed);
		int32 index = 0;
		for (const send_counts::slot& slot : fSendCounts->slots) {
			if (slot.key.load(std::memory_order_relaxed) == 0)
				continue;
			if (index >= request.first &&
			    reply.count < kit::kSendCountsPerReply) {
				const media_send_count count = fSendCounts->CountOf(slot);
				kit::send_count_entry& entry = reply.entries[reply.count++];
				entry.destination = count.destination;
				entry.sent = count.sent;
				entry.refused = count.refused;
				entry.skipped = count.skipped;
			}
			index++;
		}
		reply.total = index;
		kit::reply(request.header, reply, B_OK);
		return;
	}
	case kit::kProducerGetEndedSends: {
		kit::ended_sends_request request;
		if (!kit::read_message(data, size, &request))
			break;
		media_ended_send ended[kit::kEndedSendsPerReply];
		int32 count = 0;
		int64 next = 0;
		fSendCounts->CopyEnded(request.after, ended,
		                       kit::kEndedSendsPerReply, &count, &next);
		kit::ended_sends_reply reply{};
		reply.count = count;
		reply.next = next;
		for (int32 i = 0; i < count; i++) {
			kit::ended_send_entry& entry = reply.entries[i];
			entry.counts.destination = ended[i].counts.destination;
			entry.counts.sent = ended[i].counts.sent;
			entry.counts.refused = ended[i].counts.refused;
			entry.counts.skipped = ended[i].counts.skipped;
			entry.why = ended[i].why;
		}
		kit::reply(request.header, reply, B_OK);
		return;
	}
	case kit::kProducerSetPlayRate: {
		kit::play_rate_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::reply(request.header,
		           SetPlayRate(request.numerator, request.denominator));
		return;
	}
	default:
		break;
	}
	HandleBadMessage(code, data, size);
}
