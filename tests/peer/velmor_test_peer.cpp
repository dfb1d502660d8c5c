// velmor-test-peer: a small program that tests across processes start. It
// uses the media server (VELMOR_MEDIA_SERVER=1 in its environment), plays
// one part, prints one line per event that the test waits for, and ends on
// SIGTERM, releasing what it made.
//
//   producer NAME         a TestProducer published as NAME
//   consumer NAME         a TestConsumer published as NAME
//   connect PROD CONS     connects the published nodes; prints the status
//   probe                 asks the server something every 20 ms; prints
//                         "lost STATUS after US" when a call fails
//
// Lines: "ready NODE PORT", "connected", "disconnected", "status CODE",
// "lost CODE after US", "released"; a producer that got connected tries
// one buffer and prints "send STATUS free N of COUNT".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "MediaRoster.h"
#include "MediaServices.h"
#include "OS.h"
#include "TestNodes.h"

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

int connect_published(const char* producerName, const char* consumerName) {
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
	if (part == "connect" && argc == 4)
		return connect_published(argv[2], argv[3]);
	if (part == "probe")
		return probe();
	fprintf(stderr, "velmor-test-peer: unknown part %s\n", part.c_str());
	return 2;
}
