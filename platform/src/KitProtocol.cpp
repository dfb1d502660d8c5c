// Requests and answers between ports: each thread that asks gets a reply
// port of its own, made on first use and deleted when the thread ends. Any
// thread.
#include "KitProtocol.h"

#include <atomic>
#include <cstdio>

#include "KitPrivate.h"
#include "KitStats.h"

namespace kit {

namespace {

std::atomic<bigtime_t> sRequestTimeout{5000000};
std::atomic<int64> sBadMessages{0};
std::atomic<int64> sDroppedNotifications{0};
std::atomic<int32> sNextChangeTag{1};

// The calling thread's reply port. Answers carry the cookie of their
// request, so that an answer that arrives after its request timed out is
// recognised and skipped by the next request.
struct reply_port {
	port_id port = -1;
	int32 nextCookie = 1;

	~reply_port() {
		if (port > 0)
			delete_port(port);
	}

	port_id Get() {
		if (port <= 0)
			port = create_port(kReplyPortCapacity, "reply port");
		return port;
	}
};

thread_local reply_port tReplyPort;

bool is_request_code(int32 code) {
	switch (code) {
	case kNodeQuit:
	case kNodeWake:
	case kConsumerDisposeInputCookie:
	case kConsumerBufferReceived:
	case kConsumerProducerDataStatus:
	case kProducerDisposeOutputCookie:
	case kProducerLateNotice:
	case kProducerAdditionalBuffer:
	case kProducerLatencyChanged:
		return false;
	default:
		return is_node_code(code) || is_consumer_code(code) ||
		       is_producer_code(code);
	}
}

} // namespace

status_t request(port_id port, int32 code, request_header* header,
                 size_t requestSize, reply_header* answer, size_t replySize) {
	port_id replyPort = tReplyPort.Get();
	if (replyPort < 0)
		return replyPort;
	header->reply_port = replyPort;
	header->cookie = tReplyPort.nextCookie++;
	if (tReplyPort.nextCookie <= 0)
		tReplyPort.nextCookie = 1;

	const bigtime_t deadline = system_time() + request_timeout();
	status_t status = write_port_etc(port, code, header, requestSize,
	                                 B_ABSOLUTE_TIMEOUT, deadline);
	if (status != B_OK)
		return status == B_WOULD_BLOCK ? B_TIMED_OUT : status;

	alignas(8) char buffer[B_PORT_MAX_MESSAGE_SIZE];
	for (;;) {
		int32 replyCode = 0;
		ssize_t size =
		    read_port_etc(replyPort, &replyCode, buffer, sizeof(buffer),
		                  B_ABSOLUTE_TIMEOUT, deadline);
		if (size < 0)
			return size == B_WOULD_BLOCK ? B_TIMED_OUT : status_t(size);
		reply_header got;
		if (replyCode != kReply || size_t(size) < sizeof(got)) {
			// Not an answer: a confused peer sent it here. A buffer in it
			// goes back to its group.
			kit_give_back_sent_buffer(replyPort, replyCode, buffer,
			                          size_t(size));
			continue;
		}
		std::memcpy(&got, buffer, sizeof(got));
		if (got.cookie != header->cookie)
			continue; // the late answer of an earlier request
		// An answer of the wrong size for this request (a confused peer)
		// carries only its result.
		if (size_t(size) != replySize)
			return got.result != B_OK ? got.result : B_BAD_DATA;
		std::memcpy(answer, buffer, replySize);
		return got.result;
	}
}

void reply(const request_header& to, reply_header* answer, size_t size,
           status_t result) {
	answer->cookie = to.cookie;
	answer->result = result;
	write_port_etc(to.reply_port, kReply, answer, size, B_RELATIVE_TIMEOUT,
	               kReplyWriteTimeout);
}

void refuse(const char* nodeName, int32 code, const void* data, size_t size) {
	kit_count_bad_message();
	fprintf(stderr,
	        "mediakit: node \"%s\" refused message 0x%08x of %zu bytes\n",
	        nodeName, unsigned(code), size);
	if (is_request_code(code) && data != nullptr &&
	    size >= sizeof(request_header)) {
		request_header header;
		std::memcpy(&header, data, sizeof(header));
		reply(header, B_BAD_VALUE);
	}
}

status_t post(port_id port, int32 code, const void* data, size_t size) {
	status_t status = write_port_etc(port, code, data, size, B_RELATIVE_TIMEOUT,
	                                 request_timeout());
	return status == B_WOULD_BLOCK ? B_TIMED_OUT : status;
}

status_t notify(port_id port, int32 code, const void* data, size_t size) {
	status_t status =
	    write_port_etc(port, code, data, size, B_RELATIVE_TIMEOUT, 0);
	if (status == B_WOULD_BLOCK)
		sDroppedNotifications.fetch_add(1, std::memory_order_relaxed);
	return status;
}

void count_dropped_notification() {
	sDroppedNotifications.fetch_add(1, std::memory_order_relaxed);
}

int32 next_change_tag() {
	for (;;) {
		int32 tag = sNextChangeTag.fetch_add(1, std::memory_order_relaxed);
		if (tag > 0)
			return tag;
		sNextChangeTag.store(1, std::memory_order_relaxed);
	}
}

bigtime_t request_timeout() {
	return sRequestTimeout.load(std::memory_order_relaxed);
}

void set_request_timeout(bigtime_t timeout) {
	sRequestTimeout.store(timeout > 0 ? timeout : 0, std::memory_order_relaxed);
}

} // namespace kit

void kit_count_bad_message() {
	kit::sBadMessages.fetch_add(1, std::memory_order_relaxed);
}

int64 kit_bad_message_count() {
	return kit::sBadMessages.load(std::memory_order_relaxed);
}

int64 kit_dropped_notification_count() {
	return kit::sDroppedNotifications.load(std::memory_order_relaxed);
}
