// BBufferConsumer: the kit's handler for consumer messages (on the control
// thread), and the calls a consumer makes to its producers (any thread).
#include "BufferConsumer.h"

#include <cstdio>

#include "BufferGroup.h"
#include "KitPrivate.h"
#include "KitProtocol.h"

// Carries a consumer's side of the conversation with its producers in both directions. Outgoing
// calls refuse a source whose port is not positive, fill a zeroed message and send it to that
// port; those made with kit::request bring back the producer's status, while the notices and
// buffer requests get no answer from its handler. Incoming messages reach HandleConsumerMessage,
// which picks a case by code, copies the payload into a local struct, calls the matching node
// method and, where the sender expects an answer, replies with the result.
BBufferConsumer::BBufferConsumer(media_type consumerType)
    : BMediaNode("unnamed node"), fConsumerType(consumerType) {
	AddNodeKind(B_BUFFER_CONSUMER);
	fConsumerThis = this;
}

BBufferConsumer::~BBufferConsumer() {}

media_type BBufferConsumer::ConsumerType() {
	return fConsumerType;
}

// Refuses every request and writes none of the out parameters, so a caller must not read them
// after B_ERROR.
status_t BBufferConsumer::SeekTagRequested(const media_destination&, bigtime_t,
                                           uint32, media_seek_tag*, bigtime_t*,
                                           uint32*) {
	return B_ERROR;
}

// The group travels as its id, and a null group as 0, which the producer's handler turns into
// SetBufferGroup(source, nullptr). For a real group the producer's node adopts it first and gives
// it back if SetBufferGroup fails. The change tag parameter is never written.
status_t BBufferConsumer::SetOutputBuffersFor(const media_source& source,
                                              const media_destination&,
                                              BBufferGroup* group, void*,
                                              int32*, bool, void*) {
	if (source.port <= 0)
		return B_MEDIA_BAD_SOURCE;
	kit::set_buffer_group_request request{};
	request.source = source;
	request.group = group != nullptr ? group->ID() : 0;
	// A group without a positive id must stop here: an id of 0 would reach the producer as a
	// request to drop its group.
	if (group != nullptr && request.group <= 0)
		return B_BAD_VALUE;
	kit::plain_reply reply;
	return kit::request(source.port, kit::kProducerSetBufferGroup, request,
	                    reply);
}

// B_OK means the producer's handler has called EnableOutput, not that the output changed: that
// call yields no status. The handler passes on the source and the flag, but not the destination.
status_t BBufferConsumer::SetOutputEnabled(const media_source& source,
                                           const media_destination& destination,
                                           bool enabled, void*, int32*, void*) {
	if (source.port <= 0)
		return B_MEDIA_BAD_SOURCE;
	kit::enable_output_request request{};
	request.source = source;
	request.destination = destination;
	request.enabled = enabled ? 1 : 0;
	kit::plain_reply reply;
	return kit::request(source.port, kit::kProducerEnableOutput, request,
	                    reply);
}

// The result covers only the sending. The producer's handler counts the notice, calls
// LateNoticeReceived and sends nothing back.
status_t BBufferConsumer::NotifyLateProducer(const media_source& what,
                                             bigtime_t howMuch,
                                             bigtime_t performanceTime) {
	if (what.port <= 0)
		return B_MEDIA_BAD_SOURCE;
	kit::late_notice_message message{};
	message.source = what;
	message.how_much = howMuch;
	message.performance_time = performanceTime;
	return kit::notify(what.port, kit::kProducerLateNotice, &message,
	                   sizeof(message));
}

status_t BBufferConsumer::RequestAdditionalBuffer(const media_source& source,
                                                  BBuffer* previousBuffer,
                                                  void*) {
	if (source.port <= 0)
		return B_MEDIA_BAD_SOURCE;
	kit::additional_buffer_message message{};
	message.source = source;
	// Without a previous buffer both fields stay 0 from the initializer. has_tag is never set
	// here, so the producer's AdditionalBufferRequested gets a null seek tag.
	if (previousBuffer != nullptr) {
		message.previous_buffer = previousBuffer->ID();
		message.previous_time = previousBuffer->Header()->start_time;
	}
	return kit::post(source.port, kit::kProducerAdditionalBuffer, &message,
	                 sizeof(message));
}

status_t BBufferConsumer::RequestAdditionalBuffer(const media_source& source,
                                                  bigtime_t startTime, void*) {
	if (source.port <= 0)
		return B_MEDIA_BAD_SOURCE;
	kit::additional_buffer_message message{};
	message.source = source;
	// The start time shares the field that the other overload fills from a buffer's header;
	// previous_buffer stays 0, which tells the producer that no buffer was named.
	message.previous_time = startTime;
	return kit::post(source.port, kit::kProducerAdditionalBuffer, &message,
	                 sizeof(message));
}

status_t
BBufferConsumer::SendLatencyChange(const media_source& source,
                                   const media_destination& destination,
                                   bigtime_t newLatency, uint32 flags) {
	if (source.port <= 0)
		return B_MEDIA_BAD_SOURCE;
	kit::latency_changed_message message{};
	message.source = source;
	message.destination = destination;
	message.latency = newLatency;
	message.flags = flags;
	return kit::notify(source.port, kit::kProducerLatencyChanged, &message,
	                   sizeof(message));
}

status_t BBufferConsumer::RequestFormatChange(
    const media_source& source, const media_destination& destination,
    const media_format& toFormat, void*, int32* changeTag, void*) {
	if (source.port <= 0)
		return B_MEDIA_BAD_SOURCE;
	// Written before the request goes out, so the caller's tag has changed even if the producer
	// then refuses.
	if (changeTag != nullptr)
		*changeTag = kit::next_change_tag();
	kit::format_change_request request{};
	request.source = source;
	request.destination = destination;
	request.format = toFormat;
	// The producer may adjust the format it sends back, but that copy is dropped here: the caller
	// learns only the status.
	kit::format_reply reply{};
	return kit::request(source.port, kit::kProducerFormatChangeRequested,
	                    request, reply);
}

// In each case, return means the message was dealt with, and break means its payload could not be
// read. A new case must keep to this, or a handled message would also reach HandleBadMessage.
void BBufferConsumer::HandleConsumerMessage(int32 code, const void* data,
                                            size_t size) {
	switch (code) {
	case kit::kConsumerBufferReceived: {
		kit::buffer_message message;
		if (!kit::read_message(data, size, &message))
			break;
		// Only a buffer that was sent to this port, and not yet handed on,
		// is handed on: an id that names no buffer, one already recycled,
		// or one that someone else holds is refused and left alone.
		BBuffer* buffer = kit_buffer_arrived(message.buffer, ControlPort());
		// The message itself was well formed, so this returns instead of breaking. The check
		// relies on SendBuffer noting the destination port before it writes the message.
		if (buffer == nullptr) {
			kit_count_bad_message();
			fprintf(stderr,
			        "mediakit: node \"%s\" refused buffer %d: not sent to "
			        "it\n",
			        Name(), message.buffer);
			return;
		}
		BufferReceived(buffer);
		return;
	}
	case kit::kConsumerProducerDataStatus: {
		kit::data_status_message message;
		if (!kit::read_message(data, size, &message))
			break;
		// Not every status a producer sends arrives: while this port is full, SendDataStatus keeps
		// just the latest for each destination. If two are sent in that time, only the second is
		// delivered.
		ProducerDataStatus(message.destination, message.status,
		                   message.at_time);
		return;
	}
	case kit::kConsumerAcceptFormat: {
		kit::accept_format_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::format_reply reply;
		// AcceptFormat edits the proposal in place. The producer's ProposeFormatChange copies the
		// result back only when the status is B_OK.
		reply.format = request.format;
		status_t status = AcceptFormat(request.destination, &reply.format);
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kConsumerGetNextInput: {
		kit::cookie_request request;
		if (!kit::read_message(data, size, &request))
			break;
		kit::get_next_input_reply reply{};
		// The iteration state lives in the cookie, which goes out with each reply and comes back
		// with the next request, so nothing is kept here between calls.
		reply.cookie = request.cookie;
		status_t status = GetNextInput(&reply.cookie, &reply.input);
		// GetNextInput may have filled the whole array, so the last byte is forced to end the
		// string.
		reply.input.name[B_MEDIA_NAME_LENGTH - 1] = '\0';
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kConsumerDisposeInputCookie: {
		kit::dispose_cookie_message message;
		if (!kit::read_message(data, size, &message))
			break;
		DisposeInputCookie(message.cookie);
		return;
	}
	case kit::kConsumerGetLatencyFor: {
		kit::destination_request request;
		if (!kit::read_message(data, size, &request))
			break;
		// Zeroed so that values GetLatencyFor leaves unset go out as 0.
		kit::latency_reply reply{};
		status_t status = GetLatencyFor(request.destination, &reply.latency,
		                                &reply.time_source);
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kConsumerConnected: {
		kit::connected_request request;
		if (!kit::read_message(data, size, &request))
			break;
		// Must come before the copy below and before Connected, since the name arrives as raw
		// bytes from the message.
		kit::terminate_name(request.name);
		kit::connected_reply reply{};
		// The input is filled in beforehand, so Connected has to change only what differs from the
		// proposal.
		reply.input.source = request.source;
		reply.input.destination = request.destination;
		reply.input.format = request.format;
		memcpy(reply.input.name, request.name, sizeof(request.name));
		status_t status = Connected(request.source, request.destination,
		                            request.format, &reply.input);
		// Terminated a second time because Connected could have rewritten the name.
		reply.input.name[B_MEDIA_NAME_LENGTH - 1] = '\0';
		kit::reply(request.header, reply, status);
		return;
	}
	case kit::kConsumerDisconnected: {
		kit::connection_request request;
		if (!kit::read_message(data, size, &request))
			break;
		// Called before the reply, so a producer that waits for the answer knows the node has been
		// told. The message may also be a kept disconnection, written late by
		// SendKeptDisconnections, which waits for no answer.
		Disconnected(request.source, request.destination);
		kit::reply(request.header, B_OK);
		return;
	}
	case kit::kConsumerFormatChanged: {
		kit::format_changed_request request;
		if (!kit::read_message(data, size, &request))
			break;
		// The consumer's verdict becomes the return value of the producer's ChangeFormat, which
		// also drew the change tag.
		status_t status = FormatChanged(request.source, request.destination,
		                                request.change_tag, request.format);
		kit::reply(request.header, status);
		return;
	}
	default:
		break;
	}
	HandleBadMessage(code, data, size);
}
