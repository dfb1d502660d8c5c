// libFuzzer target: arbitrary codes and bytes written to the control port
// of a registered Velmor node, and to the consumer's and the producer's side
// of the kit in two small nodes beside it. Afterwards every node must still
// answer a well-formed request, and every buffer, group and thread must be
// back where it was.
//
// An input is a setup byte and then messages, each a target byte, a code
// byte, a size byte and the message's bytes. Codes and sizes are mostly
// those the kit knows, so that most messages get past the size check;
// ports, buffer ids and group ids in them are mostly mapped onto things
// that exist. Buffer and group ids are process-wide: a peer can name any
// buffer or group of the process, which no receiver can tell from its own.
// So the only ones handed over are the harness's own, and the harness
// checks that the receiver took each one or gave it back.
//
// Threads: libFuzzer's thread writes the messages; each node answers on its
// own control thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Buffer.h"
#include "BufferGroup.h"
#include "HarnessNodes.h"
#include "KitPrivate.h"
#include "KitProtocol.h"
#include "KitStats.h"
#include "ManualTimeSource.h"
#include "MediaRoster.h"
#include "TimeSource.h"
#include "Velmor.h"

namespace {

// How long a node may take to answer after the input before it counts as
// having stopped answering: far beyond what any message makes it wait.
constexpr bigtime_t kAnswerDeadline = 30000000;
// The kit's timeout for requests that nodes make of each other: a node that
// asks a port nobody reads waits this long.
constexpr bigtime_t kKitTimeout = 50000;
constexpr int32 kMaxMessages = 64;

// VELMOR_FUZZ_TRACE set: every message is described on standard error, to
// make sense of a failing input.
const bool sTrace = getenv("VELMOR_FUZZ_TRACE") != NULL;

[[noreturn]] void fail(const char* what) {
	fprintf(stderr, "fuzz_control_port: %s\n", what);
	fflush(stderr);
	abort();
}

// What lives across inputs.
struct world {
	HarnessSink* sink;
	HarnessSource* source;
	ManualTimeSource* clock;
	// A port that existed once: answers the harness does not want go there.
	port_id dead;
	// Buffers the harness sends in buffer messages.
	BBufferGroup* buffers;
	// What the kit had once the target was set up.
	kit_counts counts;
};

world& the_world() {
	static world* sWorld = [] {
		world* w = new world;
		BMediaRoster::Roster()->SetRequestTimeout(kKitTimeout);
		w->sink = new HarnessSink("fuzz sink", 4);
		w->source = new HarnessSource("fuzz source", 128, 2);
		if (BMediaRoster::Roster()->RegisterNode(w->sink) != B_OK ||
		    BMediaRoster::Roster()->RegisterNode(w->source) != B_OK)
			fail("cannot register the harness nodes");
		w->clock = new ManualTimeSource(1000000);
		w->dead = create_port(1, "fuzz dead");
		delete_port(w->dead);
		w->buffers = new BBufferGroup(256, 4);
		// Every thread that asks gets its reply ports with its first
		// requests, and keeps them.
		harness_ping(w->sink->ControlPort(), kAnswerDeadline);
		kit::node_ping_request ping{};
		kit::request(w->sink->ControlPort(), kit::kNodePing, ping);
		w->counts = kit_counts::Now();
		return w;
	}();
	return *sWorld;
}

struct known_code {
	int32 code;
	size_t size;
};

const known_code kCodes[] = {
    {kit::kNodeStart, sizeof(kit::node_time_request)},
    {kit::kNodeStop, sizeof(kit::node_time_request)},
    {kit::kNodeSeek, sizeof(kit::node_time_request)},
    {kit::kNodeSetRunMode, sizeof(kit::node_value_request)},
    {kit::kNodeSetTimeSource, sizeof(kit::node_value_request)},
    {kit::kNodeTimeWarp, sizeof(kit::node_time_request)},
    {kit::kNodePreroll, sizeof(kit::node_ping_request)},
    {kit::kNodePing, sizeof(kit::node_ping_request)},
    {kit::kNodeQuit, 0},
    {kit::kConsumerAcceptFormat, sizeof(kit::accept_format_request)},
    {kit::kConsumerGetNextInput, sizeof(kit::cookie_request)},
    {kit::kConsumerDisposeInputCookie, sizeof(kit::dispose_cookie_message)},
    {kit::kConsumerBufferReceived, sizeof(kit::buffer_message)},
    {kit::kConsumerProducerDataStatus, sizeof(kit::data_status_message)},
    {kit::kConsumerGetLatencyFor, sizeof(kit::destination_request)},
    {kit::kConsumerConnected, sizeof(kit::connected_request)},
    {kit::kConsumerDisconnected, sizeof(kit::connection_request)},
    {kit::kConsumerFormatChanged, sizeof(kit::format_changed_request)},
    {kit::kProducerFormatSuggestion, sizeof(kit::format_suggestion_request)},
    {kit::kProducerFormatProposal, sizeof(kit::format_proposal_request)},
    {kit::kProducerFormatChangeRequested, sizeof(kit::format_change_request)},
    {kit::kProducerGetNextOutput, sizeof(kit::cookie_request)},
    {kit::kProducerDisposeOutputCookie, sizeof(kit::dispose_cookie_message)},
    {kit::kProducerSetBufferGroup, sizeof(kit::set_buffer_group_request)},
    {kit::kProducerGetLatency, sizeof(kit::node_ping_request)},
    {kit::kProducerPrepareToConnect, sizeof(kit::prepare_request)},
    {kit::kProducerConnect, sizeof(kit::connect_request)},
    {kit::kProducerDisconnect, sizeof(kit::connection_request)},
    {kit::kProducerLateNotice, sizeof(kit::late_notice_message)},
    {kit::kProducerEnableOutput, sizeof(kit::enable_output_request)},
    {kit::kProducerSetPlayRate, sizeof(kit::play_rate_request)},
    {kit::kProducerAdditionalBuffer, sizeof(kit::additional_buffer_message)},
    {kit::kProducerLatencyChanged, sizeof(kit::latency_changed_message)},
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

// One input's nodes, and what the harness handed over during it.
struct session {
	world& w;
	Velmor* node;
	FuzzInput& in;
};

port_id pick_port(session& s, port_id raw) {
	switch (static_cast<uint32>(raw) % 8) {
	case 0:
	case 1:
		return s.node->ControlPort();
	case 2:
		return s.w.sink->ControlPort();
	case 3:
		return s.w.source->ControlPort();
	case 4:
		return s.w.dead;
	case 5:
		return -1;
	default:
		return raw;
	}
}

template <class Endpoint>
void fix_endpoint(session& s, Endpoint& endpoint) {
	endpoint.port = pick_port(s, endpoint.port);
	if (endpoint.id > 8 || endpoint.id < -1)
		endpoint.id = static_cast<uint32>(endpoint.id) % 4;
}

// Rewrites the fields of a message of the right size that name ports,
// endpoints, time sources or run modes, so that most of them name things
// that exist.
template <class Record>
void fix(uint8* bytes, size_t size, session& s,
         void (*fixer)(Record&, session&)) {
	if (size != sizeof(Record))
		return;
	Record record;
	memcpy(&record, bytes, sizeof(record));
	fixer(record, s);
	memcpy(bytes, &record, sizeof(record));
}

void fix_fields(int32 code, uint8* bytes, size_t size, session& s) {
	// Every request names where its answer goes.
	if (size >= sizeof(kit::request_header)) {
		kit::request_header header;
		memcpy(&header, bytes, sizeof(header));
		header.reply_port = header.reply_port % 2 == 0
		                        ? s.w.dead
		                        : pick_port(s, header.reply_port);
		memcpy(bytes, &header, sizeof(header));
	}
	switch (code) {
	case kit::kNodeSetRunMode:
		fix<kit::node_value_request>(
		    bytes, size, s, [](kit::node_value_request& r, session&) {
			    r.value = static_cast<uint32>(r.value) % 7;
		    });
		break;
	case kit::kNodeSetTimeSource:
		fix<kit::node_value_request>(
		    bytes, size, s, [](kit::node_value_request& r, session& t) {
			    const uint32 choice = static_cast<uint32>(r.value) % 4;
			    if (choice == 0)
				    r.value = BTimeSource::System()->ID();
			    else if (choice == 1)
				    r.value = t.w.clock->ID();
		    });
		break;
	case kit::kConsumerAcceptFormat:
		fix<kit::accept_format_request>(
		    bytes, size, s, [](kit::accept_format_request& r, session& t) {
			    fix_endpoint(t, r.destination);
		    });
		break;
	case kit::kConsumerProducerDataStatus:
		fix<kit::data_status_message>(
		    bytes, size, s, [](kit::data_status_message& r, session& t) {
			    fix_endpoint(t, r.destination);
		    });
		break;
	case kit::kConsumerGetLatencyFor:
		fix<kit::destination_request>(
		    bytes, size, s, [](kit::destination_request& r, session& t) {
			    fix_endpoint(t, r.destination);
		    });
		break;
	case kit::kConsumerConnected:
		fix<kit::connected_request>(bytes, size, s,
		                            [](kit::connected_request& r, session& t) {
			                            fix_endpoint(t, r.source);
			                            fix_endpoint(t, r.destination);
		                            });
		break;
	case kit::kConsumerDisconnected:
	case kit::kProducerDisconnect:
		fix<kit::connection_request>(
		    bytes, size, s, [](kit::connection_request& r, session& t) {
			    fix_endpoint(t, r.source);
			    fix_endpoint(t, r.destination);
		    });
		break;
	case kit::kConsumerFormatChanged:
		fix<kit::format_changed_request>(
		    bytes, size, s, [](kit::format_changed_request& r, session& t) {
			    fix_endpoint(t, r.source);
			    fix_endpoint(t, r.destination);
		    });
		break;
	case kit::kProducerFormatProposal:
		fix<kit::format_proposal_request>(
		    bytes, size, s, [](kit::format_proposal_request& r, session& t) {
			    fix_endpoint(t, r.source);
		    });
		break;
	case kit::kProducerPrepareToConnect:
		fix<kit::prepare_request>(bytes, size, s,
		                          [](kit::prepare_request& r, session& t) {
			                          fix_endpoint(t, r.source);
			                          fix_endpoint(t, r.destination);
		                          });
		break;
	case kit::kProducerConnect:
		fix<kit::connect_request>(bytes, size, s,
		                          [](kit::connect_request& r, session& t) {
			                          fix_endpoint(t, r.source);
			                          fix_endpoint(t, r.destination);
			                          if (static_cast<uint32>(r.error) % 4 != 0)
				                          r.error = B_OK;
		                          });
		break;
	case kit::kProducerLateNotice:
		fix<kit::late_notice_message>(
		    bytes, size, s, [](kit::late_notice_message& r, session& t) {
			    fix_endpoint(t, r.source);
		    });
		break;
	case kit::kProducerEnableOutput:
		fix<kit::enable_output_request>(
		    bytes, size, s, [](kit::enable_output_request& r, session& t) {
			    fix_endpoint(t, r.source);
			    fix_endpoint(t, r.destination);
		    });
		break;
	case kit::kProducerAdditionalBuffer:
		fix<kit::additional_buffer_message>(
		    bytes, size, s, [](kit::additional_buffer_message& r, session& t) {
			    fix_endpoint(t, r.source);
		    });
		break;
	case kit::kProducerLatencyChanged:
		fix<kit::latency_changed_message>(
		    bytes, size, s, [](kit::latency_changed_message& r, session& t) {
			    fix_endpoint(t, r.source);
			    fix_endpoint(t, r.destination);
		    });
		break;
	default:
		break;
	}
}

// The harness reads two reply ports of its own, and a fuzzed destination
// may name either: a node that sent a copy there waits for it to come back.
// Each read of them gives back the buffers that arrived, so a harness that
// waits keeps asking on both.
void service_reply_ports(port_id port) {
	kit::node_ping_request ping{};
	kit::request(port, kit::kNodePing, ping);
	harness_ping(port, kKitTimeout);
}

// Whether the node of `port` answers a ping within kAnswerDeadline.
bool answers(port_id port) {
	const bigtime_t deadline = system_time() + kAnswerDeadline;
	do {
		kit::node_ping_request ping{};
		const status_t status = kit::request(port, kit::kNodePing, ping);
		if (status == B_OK)
			return true;
		if (status == B_BAD_PORT_ID)
			return false;
		if (harness_ping(port, kKitTimeout) == B_OK)
			return true;
	} while (system_time() < deadline);
	return false;
}

// write_port that keeps the harness's reply ports read while the port is
// full.
status_t write_patiently(port_id port, int32 code, const void* bytes,
                         size_t size) {
	const bigtime_t deadline = system_time() + kAnswerDeadline;
	for (;;) {
		const status_t status = write_port_etc(port, code, bytes, size,
		                                       B_RELATIVE_TIMEOUT, kKitTimeout);
		if (status != B_TIMED_OUT || system_time() >= deadline)
			return status;
		service_reply_ports(port);
	}
}

// A buffer message naming a buffer of the harness's, stamped from the
// input: the receiver holds it from now on and must recycle it.
BBuffer* hand_over_buffer(uint8* bytes, session& s) {
	kit::buffer_message message;
	memcpy(&message, bytes, sizeof(message));
	const uint8 choice = s.in.Byte();
	BBuffer* buffer = NULL;
	if (choice % 4 == 0) {
		// A buffer that is not held: recycled already.
		BBuffer* recycled = s.w.buffers->RequestBuffer(0, 0);
		if (recycled != NULL) {
			message.buffer = recycled->ID();
			recycled->Recycle();
		}
	} else if (choice % 4 != 1) {
		buffer = s.w.buffers->RequestBuffer(0, 0);
		if (buffer != NULL) {
			message.buffer = buffer->ID();
			media_header* header = buffer->Header();
			header->destination = s.in.Byte() % 3;
			const uint8 clock = s.in.Byte();
			header->time_source = clock % 4 == 0 ? s.w.clock->ID()
			                      : clock % 4 == 1
			                          ? static_cast<int32>(clock)
			                          : BTimeSource::System()->ID();
			uint32 used;
			s.in.Bytes(&used, sizeof(used));
			header->size_used = used % 512;
			const uint8 when = s.in.Byte();
			bigtime_t start = 0;
			s.in.Bytes(&start, sizeof(start));
			if (when % 3 == 0)
				start = system_time() + 10000000000LL;
			else if (when % 3 == 1)
				start = system_time() - start % 100000;
			header->start_time = start;
			header->type = static_cast<media_type>(s.in.Byte() % 12);
			for (size_t i = 0; i < 16 && i < buffer->Size(); i++)
				static_cast<uint8*>(buffer->Data())[i] = s.in.Byte();
		}
	}
	memcpy(bytes, &message, sizeof(message));
	return buffer;
}

// Writes one message from the input to `port`.
void send_message(session& s, port_id port) {
	const uint8 codeChoice = s.in.Byte();
	const uint8 sizeChoice = s.in.Byte();
	int32 code;
	size_t exact = 0;
	if (codeChoice < 240) {
		code = kCodes[codeChoice % kCodeCount].code;
		exact = kCodes[codeChoice % kCodeCount].size;
	} else {
		s.in.Bytes(&code, sizeof(code));
	}
	size_t size = exact;
	if (sizeChoice >= 224)
		size = (exact + sizeChoice % 9 + B_PORT_MAX_MESSAGE_SIZE - 4) %
		       (B_PORT_MAX_MESSAGE_SIZE + 1);
	else if (sizeChoice >= 200)
		size = sizeChoice % 64;

	alignas(8) uint8 bytes[B_PORT_MAX_MESSAGE_SIZE] = {};
	s.in.Bytes(bytes, size);
	fix_fields(code, bytes, size, s);
	if (sTrace) {
		fprintf(stderr, "message 0x%08x, %zu bytes (%s) to port %d:", code,
		        size, size == exact ? "exact" : "wrong size", port);
		for (size_t i = 0; i < size && i < 48; i += 4) {
			int32 word;
			memcpy(&word, bytes + i, sizeof(word));
			fprintf(stderr, " %d", word);
		}
		fprintf(stderr, "\n");
	}

	// Buffers and groups are handed over only in well-formed messages;
	// the harness checks below that the receiver took them.
	BBuffer* buffer = NULL;
	BBufferGroup* group = NULL;
	if (code == kit::kConsumerBufferReceived && size == exact)
		buffer = hand_over_buffer(bytes, s);
	if (buffer != NULL)
		kit_note_buffer_sent(buffer, port);
	if (code == kit::kProducerSetBufferGroup && size == exact) {
		kit::set_buffer_group_request request;
		memcpy(&request, bytes, sizeof(request));
		fix_endpoint(s, request.source);
		if (request.group % 3 == 0) {
			group = new BBufferGroup(1 + s.in.Byte() * 8, 1 + s.in.Byte() % 4);
			request.group = group->ID();
		} else if (request.group % 3 == 1) {
			request.group = 0;
		} else {
			// An id that names no group: ids are handed out from 1 upward.
			request.group |= 0x40000000;
		}
		// The answer says whether the group changed hands.
		kit::plain_reply reply{};
		const status_t status =
		    harness_ask(port, kit::kProducerSetBufferGroup, &request.header,
		                sizeof(request), &reply.header, sizeof(reply),
		                kAnswerDeadline, [port] {
			                kit::node_ping_request ping{};
			                kit::request(port, kit::kNodePing, ping);
		                });
		if (status == B_TIMED_OUT && group != NULL)
			fail("a node did not answer whether it took a buffer group");
		if (status != B_OK)
			delete group;
		return;
	}

	const status_t status = write_patiently(port, code, bytes, size);
	if (buffer == NULL)
		return;
	if (status != B_OK) {
		buffer->Recycle();
		return;
	}
	// A consumer recycles every buffer that reaches it, and a node that
	// consumes nothing gives it back: once the receiver has handled the
	// message, the buffer must be free again.
	if (!answers(port))
		fail("a node stopped answering after a buffer");
	if (kit_buffer_for_receive(buffer->ID()) != NULL)
		fail("a buffer handed to a node was neither used nor given back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8* data, size_t size) {
	world& w = the_world();
	FuzzInput in(data, size);
	Velmor* node = new Velmor(NULL);
	if (BMediaRoster::Roster()->RegisterNode(node) != B_OK)
		fail("cannot register the node");
	session s{w, node, in};

	// The setup byte: whether the input and a first output start connected.
	const uint8 setup = in.Byte();
	if (setup & 1) {
		kit::connected_request request{};
		request.source = w.source->Output().source;
		request.destination = media_destination(node->ControlPort(), 0);
		request.format.type = B_MEDIA_RAW_AUDIO;
		strcpy(request.name, "fuzz source");
		kit::connected_reply reply;
		kit::request(node->ControlPort(), kit::kConsumerConnected, request,
		             reply);
	}
	if ((setup & 3) == 3) {
		kit::prepare_request prepare{};
		prepare.source = media_source(node->ControlPort(), 0);
		prepare.destination = w.sink->Destination(setup >> 6);
		kit::prepare_reply prepared;
		kit::request(node->ControlPort(), kit::kProducerPrepareToConnect,
		             prepare, prepared);
		kit::connect_request connect{};
		connect.source = prepare.source;
		connect.destination = prepare.destination;
		kit::connect_reply named;
		kit::request(node->ControlPort(), kit::kProducerConnect, connect,
		             named);
	}

	for (int32 i = 0; i < kMaxMessages && !in.Empty(); i++) {
		const uint8 target = in.Byte() % 8;
		const port_id port = target < 6    ? node->ControlPort()
		                     : target == 6 ? w.sink->ControlPort()
		                                   : w.source->ControlPort();
		send_message(s, port);
	}

	// Every node still answers a well-formed request, and then the node is
	// released with everything it holds.
	if (!answers(node->ControlPort()))
		fail("the Velmor node stopped answering");
	kit::cookie_request next{};
	kit::get_next_output_reply listed{};
	const status_t listing = harness_ask(
	    node->ControlPort(), kit::kProducerGetNextOutput, &next.header,
	    sizeof(next), &listed.header, sizeof(listed), kAnswerDeadline);
	if (listing == B_TIMED_OUT || listing == B_BAD_PORT_ID)
		fail("the Velmor node does not answer a request for its outputs");
	if (BMediaRoster::Roster()->ReleaseNode(node->Node()) != B_OK)
		fail("cannot release the node");
	if (!answers(w.sink->ControlPort()))
		fail("the sink stopped answering");
	if (!answers(w.source->ControlPort()))
		fail("the source stopped answering");
	w.sink->Reset();
	w.source->Reset();
	// The harness nodes go back to the system time source and real time.
	BMediaRoster::Roster()->SetTimeSourceFor(w.sink->ID(),
	                                         BTimeSource::System()->ID());
	BMediaRoster::Roster()->SetTimeSourceFor(w.source->ID(),
	                                         BTimeSource::System()->ID());
	BMediaRoster::Roster()->SetRunModeNode(w.sink->Node(),
	                                       BMediaNode::B_INCREASE_LATENCY);
	BMediaRoster::Roster()->SetRunModeNode(w.source->Node(),
	                                       BMediaNode::B_INCREASE_LATENCY);

	if (const char* why = w.counts.LeftBehind(kit_counts::Now(), false))
		fail(why);
	return 0;
}
