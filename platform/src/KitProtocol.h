// The messages the kit sends between ports: one fixed record per code. A
// receiving side checks the code and the exact size before it reads a field
// (see kit::read_message), and never trusts a name to be terminated or a
// value to be in range.
#pragma once

#include <cstring>

#include "MediaDefs.h"
#include "OS.h"

namespace kit {

// Codes. Each range belongs to the base class whose handler takes it.
enum : int32 {
	kNodeFirst = 0x4b490100,
	kNodeStart = kNodeFirst,
	kNodeStop,
	kNodeSeek,
	kNodeSetRunMode,
	kNodeSetTimeSource,
	kNodeTimeWarp,
	kNodePreroll,
	kNodePing,
	kNodeQuit,
	// No content: makes the control loop look again at what it waits for.
	kNodeWake,
	kNodeLast = 0x4b4901ff,

	kConsumerFirst = 0x4b490200,
	kConsumerAcceptFormat = kConsumerFirst,
	kConsumerGetNextInput,
	kConsumerDisposeInputCookie,
	kConsumerBufferReceived,
	kConsumerProducerDataStatus,
	kConsumerGetLatencyFor,
	kConsumerConnected,
	kConsumerDisconnected,
	kConsumerFormatChanged,
	kConsumerLast = 0x4b4902ff,

	kProducerFirst = 0x4b490300,
	kProducerFormatSuggestion = kProducerFirst,
	kProducerFormatProposal,
	kProducerFormatChangeRequested,
	kProducerGetNextOutput,
	kProducerDisposeOutputCookie,
	kProducerSetBufferGroup,
	kProducerGetLatency,
	kProducerPrepareToConnect,
	kProducerConnect,
	kProducerDisconnect,
	kProducerLateNotice,
	kProducerEnableOutput,
	kProducerSetPlayRate,
	kProducerAdditionalBuffer,
	kProducerLatencyChanged,
	// Answered by the kit itself: what the producer sent to each
	// destination (SendCounts.h).
	kProducerGetSendCounts,
	// Answered by the kit itself: the producer's connections that ended.
	kProducerGetEndedSends,
	kProducerLast = 0x4b4903ff,

	kReply = 0x4b49f000,
};

inline bool is_node_code(int32 code) {
	return code >= kNodeFirst && code <= kNodeLast;
}
inline bool is_consumer_code(int32 code) {
	return code >= kConsumerFirst && code <= kConsumerLast;
}
inline bool is_producer_code(int32 code) {
	return code >= kProducerFirst && code <= kProducerLast;
}

// Slots of a node's control port, and of a thread's reply port.
constexpr int32 kControlPortCapacity = 64;
constexpr int32 kReplyPortCapacity = 8;
// How long an answer may wait for a full reply port before it is dropped.
constexpr bigtime_t kReplyWriteTimeout = 10000;

// Every request that wants an answer starts with this.
struct request_header {
	port_id reply_port;
	int32 cookie;
};

// Every answer starts with this; `result` is the hook's status.
struct reply_header {
	int32 cookie;
	status_t result;
};

struct plain_reply {
	reply_header header;
};

// Node requests.
struct node_time_request {
	request_header header;
	bigtime_t performance_time;
	bigtime_t other_time; // media time for a seek, real time for a warp
	int32 immediate;
	int32 _pad;
};
struct node_value_request {
	request_header header;
	int32 value; // run mode or time source id
	int32 _pad;
};
struct node_ping_request {
	request_header header;
};

// Consumer messages.
struct accept_format_request {
	request_header header;
	media_destination destination;
	media_format format;
};
struct format_reply {
	reply_header header;
	media_format format;
};
struct cookie_request {
	request_header header;
	int32 cookie;
	int32 _pad;
};
struct get_next_input_reply {
	reply_header header;
	int32 cookie;
	int32 _pad;
	media_input input;
};
struct dispose_cookie_message {
	int32 cookie;
};
struct buffer_message {
	media_buffer_id buffer;
	int32 _pad;
	media_destination destination;
	// system_time() when the producer sent it: the consumer's control loop
	// measures its own scheduling by it.
	bigtime_t sent_at;
};
struct data_status_message {
	media_destination destination;
	int32 status;
	int32 _pad;
	bigtime_t at_time;
};
struct destination_request {
	request_header header;
	media_destination destination;
};
// kProducerGetSendCounts: the entries from index `first` on.
struct send_counts_request {
	request_header header;
	int32 first;
	int32 _pad;
};
struct send_count_entry {
	media_destination destination;
	int64 sent;
	int64 refused;
	int64 skipped;
};
constexpr int32 kSendCountsPerReply = 24;
struct send_counts_reply {
	reply_header header;
	// Entries in all, and in this reply.
	int32 total;
	int32 count;
	int64 late_notices;
	send_count_entry entries[kSendCountsPerReply];
};
static_assert(sizeof(send_counts_reply) <= B_PORT_MAX_MESSAGE_SIZE);
// kProducerGetEndedSends: the connections that ended, from the one after
// the first `after` ever ended on.
struct ended_sends_request {
	request_header header;
	int64 after;
};
struct ended_send_entry {
	send_count_entry counts;
	int32 why;
	int32 _pad;
};
constexpr int32 kEndedSendsPerReply = 20;
struct ended_sends_reply {
	reply_header header;
	int32 count;
	int32 _pad;
	// The `after` that reads on after these.
	int64 next;
	ended_send_entry entries[kEndedSendsPerReply];
};
static_assert(sizeof(ended_sends_reply) <= B_PORT_MAX_MESSAGE_SIZE);
// The cookies of the disconnections the media server sends itself, when it
// undoes a connection because the port of one end was deleted by its maker
// or the process of one end died; the producer's side tells them apart
// from a program's disconnection by them.
constexpr int32 kUndoPortDeletedCookie = 0x4b495501;
constexpr int32 kUndoProcessDiedCookie = 0x4b495502;

struct latency_reply {
	reply_header header;
	bigtime_t latency;
	media_node_id time_source;
	int32 _pad;
};
struct connected_request {
	request_header header;
	media_source source;
	media_destination destination;
	media_format format;
	char name[B_MEDIA_NAME_LENGTH];
};
struct connected_reply {
	reply_header header;
	media_input input;
};
struct connection_request {
	request_header header;
	media_source source;
	media_destination destination;
};
struct format_changed_request {
	request_header header;
	media_source source;
	media_destination destination;
	int32 change_tag;
	int32 _pad;
	media_format format;
};

// Producer messages.
struct format_suggestion_request {
	request_header header;
	int32 type;
	int32 quality;
};
struct format_proposal_request {
	request_header header;
	media_source source;
	media_format format;
};
struct format_change_request {
	request_header header;
	media_source source;
	media_destination destination;
	media_format format;
};
struct get_next_output_reply {
	reply_header header;
	int32 cookie;
	int32 _pad;
	media_output output;
};
struct set_buffer_group_request {
	request_header header;
	media_source source;
	int32 group; // 0: no group
	int32 _pad;
};
struct prepare_request {
	request_header header;
	media_source source;
	media_destination destination;
	media_format format;
};
struct prepare_reply {
	reply_header header;
	media_format format;
	media_source source;
	char name[B_MEDIA_NAME_LENGTH];
};
struct connect_request {
	request_header header;
	status_t error;
	int32 _pad;
	media_source source;
	media_destination destination;
	media_format format;
	char name[B_MEDIA_NAME_LENGTH];
};
struct connect_reply {
	reply_header header;
	char name[B_MEDIA_NAME_LENGTH];
};
struct late_notice_message {
	media_source source;
	bigtime_t how_much;
	bigtime_t performance_time;
};
struct enable_output_request {
	request_header header;
	media_source source;
	media_destination destination;
	int32 enabled;
	int32 _pad;
};
struct play_rate_request {
	request_header header;
	int32 numerator;
	int32 denominator;
};
struct additional_buffer_message {
	media_source source;
	media_buffer_id previous_buffer;
	int32 has_tag;
	bigtime_t previous_time;
	media_seek_tag tag;
};
struct latency_changed_message {
	media_source source;
	media_destination destination;
	bigtime_t latency;
	uint32 flags;
	int32 _pad;
};

// Copies the message into `out` when its size is exactly that of the record;
// false otherwise. Copying (instead of pointing into the port's bytes) keeps
// alignment right whatever the sender wrote.
template <class T>
bool read_message(const void* data, size_t size, T* out) {
	if (size != sizeof(T) || data == nullptr)
		return false;
	std::memcpy(out, data, sizeof(T));
	return true;
}

// A name from a message, cut to the field and terminated.
template <size_t N>
void terminate_name(char (&name)[N]) {
	name[N - 1] = '\0';
}

// Sends `request` to `port` and waits for its answer in `reply`, up to the
// kit's request timeout. Returns the transport's error (B_BAD_PORT_ID,
// B_TIMED_OUT, ...) or else the answer's own result. Must not be called on
// the control thread of the node that owns `port`.
status_t request(port_id port, int32 code, request_header* header,
                 size_t requestSize, reply_header* reply, size_t replySize);

template <class Request, class Reply>
status_t request(port_id port, int32 code, Request& req, Reply& reply) {
	return request(port, code, &req.header, sizeof(Request), &reply.header,
	               sizeof(Reply));
}

inline status_t request(port_id port, int32 code, node_ping_request& req) {
	plain_reply reply;
	return request(port, code, req, reply);
}

// Answers a request. The answer is dropped if the requester's port stays
// full (the requester then times out).
void reply(const request_header& to, reply_header* reply, size_t size,
           status_t result);

template <class Reply>
void reply(const request_header& to, Reply& answer, status_t result) {
	reply(to, &answer.header, sizeof(Reply), result);
}

inline void reply(const request_header& to, status_t result) {
	plain_reply answer;
	reply(to, answer, result);
}

// Refuses a malformed message: counts it, says so on standard error, and, if
// it is long enough to carry a request header, answers B_BAD_VALUE so that
// the sender does not wait out its timeout.
void refuse(const char* nodeName, int32 code, const void* data, size_t size);

// Sends a message that wants no answer, waiting up to the request timeout
// for room in the port.
status_t post(port_id port, int32 code, const void* data, size_t size);

// Sends a notification that the receiver can do without (a late notice, a
// latency change): it never waits for room. When the port is full the
// notification is dropped and counted (kit_dropped_notification_count), and
// B_WOULD_BLOCK returned, so that a peer that stopped reading cannot stall
// the sender's control thread.
status_t notify(port_id port, int32 code, const void* data, size_t size);
// Counts one notification that was dropped or replaced before it went out.
void count_dropped_notification();

// A fresh tag for a format change, never 0. Any thread.
int32 next_change_tag();

bigtime_t request_timeout();
void set_request_timeout(bigtime_t timeout);

} // namespace kit
