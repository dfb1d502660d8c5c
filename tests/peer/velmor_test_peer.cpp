// velmor-test-peer: a small program that tests across processes start. It
// uses the media server (VELMOR_MEDIA_SERVER=1 in its environment), plays
// one part, prints one line per event that the test waits for, and ends on
// SIGTERM, releasing what it made.
//
//   producer NAME         a TestProducer published as NAME
//   consumer NAME         a TestConsumer published as NAME
//   connect PROD CONS [disconnect]
//                         connects the published nodes; prints the status;
//                         with disconnect, disconnects them at SIGTERM and
//                         prints "disconnect STATUS"
//   probe                 asks the server something every 20 ms; prints
//                         "lost STATUS after US" when a call fails
//   stream NAME           a producer and a Velmor node published as NAME,
//                         a numbered buffer every millisecond
//   attach NAME N CYCLES [hold]
//                         CYCLES times: a consumer attaches to NAME's open
//                         output, takes N buffers (0: until SIGTERM),
//                         checks them and detaches; prints the verdict,
//                         after 100 cycles or more "mappings AT100 END"
//                         (lines of /proc/self/maps). With hold it keeps
//                         every buffer it gets.
//   scribble NAME         writes garbage over the header of the ring of
//                         the control port of the node published as NAME
//                         (as a confused or hostile process that maps it
//                         could); prints "scribbled" or "status CODE".
//   check NAME            a TestConsumer published as NAME that waits to be
//                         connected (by another program) to a stream's
//                         node, and at each disconnection checks what it
//                         got and prints the verdict.
//
// Lines: "ready NODE PORT", "connected", "disconnected", "status CODE",
// "lost CODE after US", "released"; a producer that got connected tries
// one buffer and prints "send STATUS free N of COUNT".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/KitTransport.h"
#include "transport/PortTable.h"
#include "MediaRoster.h"
#include "MediaServices.h"
#include "OS.h"
#include "wire/PortRing.h"
#include "TestNodes.h"
#include "Velmor.h"

namespace {

volatile sig_atomic_t sStop = 0;

void on_stop(int) {
	sStop = 1;
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
	va_list arguments;
	va_start(arguments, format);
	vprintf(format, arguments);
	va_end(arguments);
	printf("\n");
	fflush(stdout);
}

// Registers and publishes `node`, then reports each change of `connected()`
// (calling `onConnect` at each connection) until SIGTERM, and releases the
// node.
template <class Connected, class OnConnect>
int serve_node(BMediaNode* node, const char* name, Connected connected,
               OnConnect onConnect) {
	status_t status = test_register(node);
	if (status != B_OK) {
		say("status %d", int(status));
		return 1;
	}
	status = publish_media_node(node->ID(), name);
	if (status != B_OK) {
		say("status %d", int(status));
		test_release(node);
		return 1;
	}
	say("ready %d %d", int(node->ID()), int(node->ControlPort()));
	bool was = false;
	while (!sStop) {
		bool now = connected();
		if (now != was) {
			say(now ? "connected" : "disconnected");
			if (now)
				onConnect();
		}
		was = now;
		snooze(5000);
	}
	test_release(node);
	say("released");
	return 0;
}

// Stream parts: the start time of buffer number i is kStreamBase + i, and
// its bytes are test_pattern(i, kStreamBytes), so that a consumer in
// another process can tell which buffer it got and check every byte.
constexpr bigtime_t kStreamBase = bigtime_t(1) << 42;
constexpr size_t kStreamBytes = 256;

// A TestProducer and a Velmor node, connected, with the node published as
// NAME; a buffer every millisecond until SIGTERM.
int stream(const char* name) {
	TestProducer* producer = new TestProducer("stream source", kStreamBytes, 8);
	Velmor* node = new Velmor(nullptr);
	if (test_register(producer) != B_OK || test_register(node) != B_OK) {
		say("status %d", int(B_ERROR));
		return 1;
	}
	media_output output;
	media_input input;
	status_t status = test_connect(producer->Node(), node->Node(), &output,
	                               &input);
	if (status == B_OK)
		status = publish_media_node(node->ID(), name);
	if (status != B_OK) {
		say("status %d", int(status));
		return 1;
	}
	say("ready %d %d", int(node->ID()), int(node->ControlPort()));
	int32 sent = 0;
	while (!sStop) {
		buffer_plan plan;
		plan.data = test_pattern(sent, kStreamBytes);
		plan.start_time = kStreamBase + sent;
		if (producer->Send(plan) == B_OK)
			sent++;
		if (sent % 100 == 0)
			say("sent %d", int(sent));
		snooze(1000);
	}
	test_disconnect(output, input);
	test_release(producer);
	test_release(node);
	say("released after %d", int(sent));
	return 0;
}

// What one attached consumer saw: every buffer from its first one on, in
// order, with its bytes and header fields as sent.
struct stream_check {
	int64 first = -1;
	int64 next = -1;
	int64 count = 0;
	std::string fault;

	void Take(const std::vector<received_buffer>& buffers) {
		for (const received_buffer& got : buffers) {
			int64 index = got.start_time - kStreamBase;
			if (first < 0)
				first = next = index;
			if (!fault.empty())
				continue;
			if (index != next)
				fault = "expected buffer " + std::to_string(next) + ", got " +
				        std::to_string(index);
			else if (got.size_used != kStreamBytes ||
			         got.data != test_pattern(int32(index), kStreamBytes))
				fault = "buffer " + std::to_string(index) + " differs";
			next = index + 1;
			count++;
		}
	}
};

// The number of mappings of the process (lines of /proc/self/maps).
int32 count_mappings() {
	FILE* maps = fopen("/proc/self/maps", "r");
	if (maps == nullptr)
		return -1;
	int32 lines = 0;
	for (int c; (c = fgetc(maps)) != EOF;)
		lines += c == '\n';
	fclose(maps);
	return lines;
}

// A TestConsumer attached to the open output of the node published as
// NAME: `cycles` times it attaches, takes `count` buffers (0: until
// SIGTERM) and detaches. Prints "verdict ok BUFFERS" or "verdict FAULT".
int attach(const char* name, int64 count, int32 cycles, bool hold) {
	media_node_info info;
	status_t status = find_published_media_node(name, &info);
	if (status != B_OK) {
		say("status %d", int(status));
		return 1;
	}
	media_node node;
	node.node = info.node;
	node.port = info.port;
	node.kind = info.kinds;
	TestConsumer* consumer = new TestConsumer("attached");
	consumer->SetKeepData(true);
	if (test_register(consumer) != B_OK) {
		say("status %d", int(B_ERROR));
		return 1;
	}
	int64 total = 0;
	std::string fault;
	// What the process has mapped after its first hundred connections
	// and at the end: it must not grow with the connections made.
	int32 mappedAtFirst = -1;
	for (int32 cycle = 0; cycle < cycles && !sStop && fault.empty(); cycle++) {
		if (cycle == 100)
			mappedAtFirst = count_mappings();
		media_output output;
		media_input input;
		status = test_connect(node, consumer->Node(), &output, &input);
		if (status != B_OK) {
			fault = "connect: " + std::string(strerror_kit(status));
			break;
		}
		// Holding from the start would stall the node before the
		// connection is complete: it waits for buffers of the new output.
		consumer->SetHoldBuffers(hold);
		if (cycle == 0)
			say("attached");
		stream_check check;
		if (count > 0) {
			if (!consumer->WaitForReceived(size_t(count)))
				fault = "too few buffers";
		} else {
			while (!sStop)
				snooze(5000);
		}
		test_disconnect(output, input);
		check.Take(consumer->Received());
		consumer->ClearReceived();
		if (fault.empty())
			fault = check.fault;
		total += check.count;
	}
	if (mappedAtFirst >= 0)
		say("mappings %d %d", int(mappedAtFirst), int(count_mappings()));
	test_release(consumer);
	if (fault.empty())
		say("verdict ok %lld", static_cast<long long>(total));
	else
		say("verdict %s", fault.c_str());
	return 0;
}

// A TestConsumer published as NAME: whenever another program connects it
// to a stream and disconnects it again, it checks what it received.
int check(const char* name) {
	TestConsumer* consumer = new TestConsumer(name);
	consumer->SetKeepData(true);
	status_t status = test_register(consumer);
	if (status == B_OK)
		status = publish_media_node(consumer->ID(), name);
	if (status != B_OK) {
		say("status %d", int(status));
		return 1;
	}
	say("ready %d %d", int(consumer->ID()), int(consumer->ControlPort()));
	bool was = false;
	while (!sStop) {
		const bool now = consumer->Input().source != media_source::null;
		if (now != was) {
			say(now ? "connected" : "disconnected");
			if (!now) {
				stream_check check;
				check.Take(consumer->Received());
				consumer->ClearReceived();
				if (check.fault.empty())
					say("verdict ok %lld", static_cast<long long>(check.count));
				else
					say("verdict %s", check.fault.c_str());
			}
		}
		was = now;
		snooze(5000);
	}
	test_release(consumer);
	say("released");
	return 0;
}

int connect_published(const char* producerName, const char* consumerName,
                      bool thenDisconnect) {
	media_node_info producer, consumer;
	status_t status = find_published_media_node(producerName, &producer);
	if (status == B_OK)
		status = find_published_media_node(consumerName, &consumer);
	if (status != B_OK) {
		say("status %d", int(status));
		return 1;
	}
	media_node from, to;
	from.node = producer.node;
	from.port = producer.port;
	from.kind = producer.kinds;
	to.node = consumer.node;
	to.port = consumer.port;
	to.kind = consumer.kinds;
	media_output output;
	media_input input;
	status = test_connect(from, to, &output, &input);
	say("status %d", int(status));
	if (status != B_OK || !thenDisconnect)
		return status == B_OK ? 0 : 1;
	// Disconnects at SIGTERM.
	while (!sStop)
		snooze(5000);
	status = test_disconnect(output, input);
	say("disconnect %d", int(status));
	return status == B_OK ? 0 : 1;
}

int probe() {
	say("ready 0 0");
	bigtime_t lastAnswer = system_time();
	while (!sStop) {
		media_node_info info;
		status_t status = find_published_media_node("nobody", &info);
		if (status != B_NAME_NOT_FOUND) {
			say("lost %d after %lld", int(status),
			    static_cast<long long>(system_time() - lastAnswer));
			return 0;
		}
		lastAnswer = system_time();
		snooze(20000);
	}
	return 0;
}

// The header, every word of it, gets bytes of a fixed pseudo-random
// sequence: positions, capacity, flags and futex words alike.
int scribble(const char* name) {
	media_node_info info;
	status_t status = find_published_media_node(name, &info);
	if (status != B_OK) {
		say("status %d", int(status));
		return 1;
	}
	port_ref port = kit_current_transport().FindPort(info.port);
	if (!port) {
		say("status %d", int(B_BAD_PORT_ID));
		return 1;
	}
	unsigned char* header = static_cast<unsigned char*>(port->Memory());
	uint32 state = 0x9e3779b9u;
	for (size_t i = 0; i < sizeof(port_ring_header); i++) {
		state = state * 1664525u + 1013904223u;
		header[i] = static_cast<unsigned char>(state >> 24);
	}
	say("scribbled");
	return 0;
}

} // namespace

int main(int argc, char** argv) {
	signal(SIGTERM, on_stop);
	signal(SIGINT, on_stop);
	if (argc < 2) {
		fprintf(stderr, "usage: velmor-test-peer PART ...\n");
		return 2;
	}
	status_t status = use_media_server();
	if (status != B_OK) {
		say("status %d", int(status));
		return 1;
	}
	const std::string part = argv[1];
	if (part == "producer" && argc == 3) {
		TestProducer* producer = new TestProducer(argv[2]);
		return serve_node(
		    producer, argv[2],
		    [producer] {
			    return producer->Output().destination !=
			           media_destination::null;
		    },
		    [producer] {
			    // One buffer to the consumer: it cannot cross the process
			    // boundary, and must stay the producer's.
			    buffer_plan plan;
			    plan.data = test_pattern(1, 64);
			    status_t sent = producer->Send(plan);
			    int32 count = 0;
			    producer->Group()->CountBuffers(&count);
			    say("send %d free %d of %d", int(sent),
			        int(producer->Group()->CountFreeBuffers()), int(count));
		    });
	}
	if (part == "consumer" && argc == 3) {
		TestConsumer* consumer = new TestConsumer(argv[2]);
		return serve_node(
		    consumer, argv[2],
		    [consumer] { return consumer->Input().source != media_source::null; },
		    [] {});
	}
	if (part == "connect" && (argc == 4 || argc == 5))
		return connect_published(argv[2], argv[3],
		                         argc == 5 && strcmp(argv[4], "disconnect") == 0);
	if (part == "scribble" && argc == 3)
		return scribble(argv[2]);
	if (part == "check" && argc == 3)
		return check(argv[2]);
	if (part == "probe")
		return probe();
	if (part == "stream" && argc == 3)
		return stream(argv[2]);
	if (part == "attach" && (argc == 5 || argc == 6))
		return attach(argv[2], atoll(argv[3]), atoi(argv[4]),
		              argc == 6 && strcmp(argv[5], "hold") == 0);
	fprintf(stderr, "velmor-test-peer: unknown part %s\n", part.c_str());
	return 2;
}
