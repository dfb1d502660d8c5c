// Peers that break the rules, and what the Velmor node and the kit do about
// them: a consumer that keeps every buffer of its output for a while, a
// consumer that goes away while it holds buffers, a producer that names
// buffers it cannot have sent or claims more bytes than a buffer holds,
// messages of the wrong size for their code, and a peer whose port
// disappears while a request waits for it. Each case ends with every buffer
// back in its group and the node still answering.
//
// Threads: the test's thread drives the graph through the roster and the
// kit's messages; every node runs its hooks on its own control thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "BufferGroup.h"
#include "KitPrivate.h"
#include "KitProtocol.h"
#include "KitStats.h"
#include "transport/KitTransport.h"
#include "MediaRoster.h"
#include "transport/ServerConnection.h"
#include "wire/SharedArea.h"
#include "transport/SharedBuffers.h"
#include "TestNodes.h"
#include "TestSupport.h"
#include "TimeSource.h"
#include "Velmor.h"

namespace {

// A start time that no latency of these tests makes late.
bigtime_t far_future() {
	return system_time() + 10000000000LL;
}

buffer_plan timely_buffer(int32 index, size_t size = 64) {
	buffer_plan plan;
	plan.data = test_pattern(index, size);
	plan.start_time = far_future() + index;
	return plan;
}

// Each test builds producer -> Velmor -> consumers, and ends with every
// buffer back in its group, every group gone and every thread ended.
class MisbehavingPeer : public VelmorGraphTest {
protected:
	void Build(const std::vector<bigtime_t>& latencies,
	           TestProducer* producer = new TestProducer("producer", 256, 8)) {
		BuildGraph(latencies, producer);
	}

	// Every consumer still connected received exactly buffers 0 .. count-1.
	void ExpectEveryBufferEverywhere(int32 count) {
		for (size_t c = 0; c < fGraph.consumers.size(); c++) {
			TestConsumer* consumer = fGraph.consumers[c];
			if (consumer == NULL)
				continue;
			SCOPED_TRACE(c);
			ASSERT_TRUE(consumer->WaitForReceived(count));
			const std::vector<received_buffer> received = consumer->Received();
			ASSERT_EQ(received.size(), size_t(count));
			for (int32 i = 0; i < count; i++)
				EXPECT_EQ(received[i].data, test_pattern(i, 64));
		}
	}
};

TEST_F(MisbehavingPeer,
       AConsumerKeepingAllItsBuffersStallsTheNodeWhichThenGoesOnLosingNothing) {
	// The middle consumer's latency gives its output a group of three.
	Build({0, 12000, 0});
	TestConsumer* greedy = fGraph.consumers[1];
	greedy->SetHoldBuffers(true);

	const int32 kBuffers = 6;
	for (int32 i = 0; i < kBuffers; i++)
		ASSERT_EQ(fGraph.producer->Send(timely_buffer(i)), B_OK);

	// Buffer 3 has reached the first consumer, and the node now waits for
	// a buffer of the greedy one's group before it serves the third
	// consumer: outputs are served in order, one copy at a time.
	ASSERT_TRUE(greedy->WaitForReceived(3));
	ASSERT_TRUE(fGraph.consumers[0]->WaitForReceived(4));
	ASSERT_TRUE(fGraph.consumers[2]->WaitForReceived(3));
	EXPECT_EQ(greedy->CountHeld(), 3);
	EXPECT_EQ(fGraph.consumers[2]->CountReceived(), size_t(3));

	greedy->SetHoldBuffers(false);
	greedy->RecycleHeld();
	ExpectEveryBufferEverywhere(kBuffers);
}

TEST_F(MisbehavingPeer,
       AConsumerReleasedWhileItHoldsBuffersGivesThemBackAndTheOthersGoOn) {
	Build({0, 0});
	fGraph.consumers[0]->SetHoldBuffers(true);

	// The first consumer keeps the one buffer of its group; the node waits
	// for it with the second buffer.
	ASSERT_EQ(fGraph.producer->Send(timely_buffer(0)), B_OK);
	ASSERT_EQ(fGraph.producer->Send(timely_buffer(1)), B_OK);
	ASSERT_TRUE(fGraph.consumers[0]->WaitForReceived(1));
	ASSERT_TRUE(fGraph.consumers[1]->WaitForReceived(1));

	// Releasing it gives its buffers back; the node then finds its port
	// gone, recycles the copy it could not send, and serves the rest.
	ASSERT_EQ(fGraph.DropConsumer(0), B_OK);
	const int32 kBuffers = 5;
	for (int32 i = 2; i < kBuffers; i++)
		ASSERT_EQ(fGraph.producer->Send(timely_buffer(i)), B_OK);
	ExpectEveryBufferEverywhere(kBuffers);

	ASSERT_EQ(test_sync(fNode->Node()), B_OK);
	const output_jack* orphan = fNode->OutputAt(0);
	ASSERT_NE(orphan->buffer_group, nullptr);
	EXPECT_EQ(orphan->buffer_group->CountFreeBuffers(), 1);
}

// #pragma mark - buffers a producer cannot have sent

enum bad_buffer { kNoSuchBuffer, kRecycledBuffer };

struct bad_buffer_case {
	const char* name;
	bad_buffer kind;
};

class BadBufferTest : public MisbehavingPeer,
                      public testing::WithParamInterface<bad_buffer_case> {};

// The kit looks every buffer id up before it hands a buffer to a consumer,
// and refuses ids that name no buffer held in flight.
TEST_P(BadBufferTest, ABufferIdTheProducerCannotHaveSentIsRefusedAndForgotten) {
	const bad_buffer_case& c = GetParam();
	SCOPED_TRACE(c.name);
	Build({0});

	BBufferGroup group(64, 1);
	media_buffer_id id = 0x7ffffff0;
	if (c.kind == kRecycledBuffer) {
		BBuffer* buffer = group.RequestBuffer(0, 0);
		ASSERT_NE(buffer, nullptr);
		id = buffer->ID();
		buffer->Recycle();
	}
	const int64 refused = kit_bad_message_count();
	kit::buffer_message message{};
	message.buffer = id;
	message.destination = fGraph.nodeInput.destination;
	ASSERT_EQ(kit::post(fNode->ControlPort(), kit::kConsumerBufferReceived,
	                    &message, sizeof(message)),
	          B_OK);
	ASSERT_EQ(test_sync(fNode->Node()), B_OK);
	EXPECT_EQ(kit_bad_message_count(), refused + 1);
	EXPECT_EQ(group.CountFreeBuffers(), 1);

	// Nothing was forwarded, and the stream goes on.
	ASSERT_EQ(fGraph.producer->Send(timely_buffer(0)), B_OK);
	ExpectEveryBufferEverywhere(1);
}

INSTANTIATE_TEST_SUITE_P(
    Producers, BadBufferTest,
    testing::Values(
        bad_buffer_case{"an id that names no buffer", kNoSuchBuffer},
        bad_buffer_case{"a buffer already recycled", kRecycledBuffer}),
    [](const testing::TestParamInfo<bad_buffer_case>& param) {
	    return param.param.kind == kNoSuchBuffer ? "NoSuchBuffer"
	                                             : "RecycledBuffer";
    });

// #pragma mark - buffers given back by another process

// A buffer of `group` sent to a port of "another process" (one of this
// process's own, as the kit cannot tell), seen as its consumer sees it: the
// group's records mapped through a connection of this process's own, and
// the buffer marked as arrived. Under the media server only.
struct foreign_delivery {
	BBuffer* buffer = nullptr;
	port_id to = -1;
	port_id returns = -1;
	uint32 token = 0;
	shared_area area;

	void Send(BBufferGroup* group, size_t size, int32 count) {
		buffer = group->RequestBuffer(size, 0);
		ASSERT_NE(buffer, nullptr);
		to = create_port(4, "consumer");
		ASSERT_EQ(kit_current_transport().NoteBufferSent(buffer, to), B_OK);
		std::string dir;
		ASSERT_EQ(media_server_runtime_dir(&dir), B_OK);
		ServerConnection connection;
		ASSERT_EQ(connection.ConnectTo(dir), B_OK);
		media_server::request call = {};
		call.op = media_server::kFindBuffer;
		call.value[0] = buffer->ID();
		media_server::reply answer = {};
		int fd = -1;
		ASSERT_EQ(connection.Call(call, &answer, &fd), B_OK);
		const media_buffer_id first = answer.value[1];
		returns = answer.value[3];
		size_t offset, stride, bytes;
		ASSERT_TRUE(shared_group_layout(size, count, &offset, &stride, &bytes));
		ASSERT_EQ(shared_area_map(fd, bytes, &area), B_OK);
		shared_buffer_record& record = static_cast<shared_buffer_record*>(
		    area.address)[buffer->ID() - first];
		token = record.delivery.load();
		ASSERT_NE(token, 0u);
		record.arrived_at.store(to);
	}

	// Writes the consumer's return message, as from `from` with `delivery`.
	void GiveBack(port_id from, uint32 delivery) {
		buffer_returned_message message{buffer->ID(), from, delivery, 0};
		ASSERT_EQ(
		    write_port(returns, kBufferReturnedCode, &message, sizeof(message)),
		    B_OK);
	}

	~foreign_delivery() {
		if (area.address != nullptr)
			shared_area_release(&area);
		if (to > 0)
			delete_port(to);
	}
};

// Under the media server a buffer sent to another process comes back with a
// message to its maker's return port, which anyone may write to: the maker
// takes it back only from the port it was sent to, with the token of that
// delivery, and once. Everything else is refused and counted, and the
// buffer stays where it is.
TEST(ServedBufferReturn, IsTakenOnlyFromItsPortWithItsDeliveryAndOnce) {
	if (strcmp(kit_current_transport().Name(), "served") != 0)
		GTEST_SKIP() << "buffers cross processes only under the media server";
	BBufferGroup group(64, 2);
	ASSERT_EQ(group.InitCheck(), B_OK);
	const port_id elsewhere = create_port(4, "elsewhere");
	foreign_delivery sent;
	ASSERT_NO_FATAL_FAILURE(sent.Send(&group, 64, 2));

	struct given_back {
		const char* name;
		port_id from;
		uint32 delivery;
		bool taken;
	};
	const given_back cases[] = {
	    {"without a token", sent.to, 0, false},
	    {"with a forged token", sent.to, sent.token ^ 0x5a5a5a5a, false},
	    {"from a port it was not sent to", elsewhere, sent.token, false},
	    {"from its port with its delivery", sent.to, sent.token, true},
	    {"a second time", sent.to, sent.token, false},
	};
	bool back = false;
	for (const given_back& each : cases) {
		SCOPED_TRACE(each.name);
		const int64 refused = kit_refused_return_count();
		ASSERT_NO_FATAL_FAILURE(sent.GiveBack(each.from, each.delivery));
		if (each.taken) {
			EXPECT_TRUE(
			    wait_until([&] { return group.CountFreeBuffers() == 2; }));
			back = true;
		} else {
			EXPECT_TRUE(wait_until(
			    [&] { return kit_refused_return_count() == refused + 1; }));
			EXPECT_EQ(group.CountFreeBuffers(), back ? 2 : 1);
		}
	}
	delete_port(elsewhere);
}

// A burst of returns is taken by the return thread, which may nap over it,
// and by the requests that find their group empty, side by side: every
// buffer comes back once, to a request that asks for it (at once, or
// waiting), and nothing is refused.
TEST(ServedBufferReturn,
     ABurstTakenByRequestsAndTheReturnThreadComesBackWhole) {
	if (strcmp(kit_current_transport().Name(), "served") != 0)
		GTEST_SKIP() << "buffers cross processes only under the media server";
	constexpr int32 kCount = 8;
	BBufferGroup group(64, kCount);
	ASSERT_EQ(group.InitCheck(), B_OK);
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		const int64 refused = kit_refused_return_count();
		foreign_delivery sent[kCount];
		for (foreign_delivery& each : sent)
			ASSERT_NO_FATAL_FAILURE(each.Send(&group, 64, kCount));
		ASSERT_EQ(group.RequestBuffer(64, 0), nullptr);
		// A gap before the burst, as between a real-time stream's buffers.
		snooze(1000);
		std::vector<BBuffer*> back;
		for (int32 i = 0; i < kCount; i++) {
			ASSERT_NO_FATAL_FAILURE(
			    sent[i].GiveBack(sent[i].to, sent[i].token));
			// Every other return is asked for as soon as it is given back.
			if (i % 2 == 1) {
				BBuffer* again = group.RequestBuffer(64, 1000000);
				ASSERT_NE(again, nullptr);
				back.push_back(again);
			}
		}
		while (back.size() < size_t(kCount)) {
			BBuffer* again = group.RequestBuffer(64, 1000000);
			ASSERT_NE(again, nullptr);
			back.push_back(again);
		}
		std::sort(back.begin(), back.end());
		EXPECT_EQ(std::adjacent_find(back.begin(), back.end()), back.end());
		EXPECT_EQ(kit_refused_return_count(), refused);
		for (BBuffer* buffer : back)
			buffer->Recycle();
	}
}

// #pragma mark - buffers that someone else holds

// What the peer names in its buffer message, and where it sends it.
enum held_buffer { kHeldByAConsumer, kHeldByThePeer };
enum buffer_receiver { kTheNode, kAnotherConsumer, kTheHolder, kAProducer };

struct held_buffer_case {
	const char* name;
	held_buffer buffer;
	buffer_receiver receiver;
};

class HeldBufferTest : public MisbehavingPeer,
                       public testing::WithParamInterface<held_buffer_case> {};

// The kit hands a buffer on only from the port it was last sent to, and only
// once: a message naming a buffer that was not sent to the receiving port is
// refused with a line on standard error, and the buffer stays with whoever
// holds it, unused and unrecycled.
TEST_P(HeldBufferTest,
       AMessageNamingABufferNotSentToItsReceiverChangesNothing) {
	const held_buffer_case& c = GetParam();
	Build({0, 0});
	TestConsumer* holder = fGraph.consumers[0];
	TestConsumer* other = fGraph.consumers[1];
	holder->SetHoldBuffers(true);
	ASSERT_EQ(fGraph.producer->Send(timely_buffer(0)), B_OK);
	ASSERT_TRUE(holder->WaitForReceived(1));
	ASSERT_TRUE(other->WaitForReceived(1));
	ASSERT_EQ(test_sync(fNode->Node()), B_OK);
	BBufferGroup* holderGroup = fNode->OutputAt(0)->buffer_group;
	ASSERT_NE(holderGroup, nullptr);
	ASSERT_EQ(holderGroup->CountFreeBuffers(), 0);

	BBufferGroup own(64, 1);
	BBuffer* peerBuffer = NULL;
	media_buffer_id id = holder->Received()[0].id;
	if (c.buffer == kHeldByThePeer) {
		peerBuffer = own.RequestBuffer(0, 0);
		ASSERT_NE(peerBuffer, nullptr);
		id = peerBuffer->ID();
	}
	media_destination to = fGraph.nodeInput.destination;
	BMediaNode* receiver = fNode;
	if (c.receiver == kAnotherConsumer) {
		to = fGraph.inputs[1].destination;
		receiver = other;
	} else if (c.receiver == kTheHolder) {
		to = fGraph.inputs[0].destination;
		receiver = holder;
	} else if (c.receiver == kAProducer) {
		// It consumes nothing, and gives back only what was sent to it.
		to = media_destination(fGraph.producer->ControlPort(), 0);
		receiver = fGraph.producer;
	}

	const int64 refused = kit_bad_message_count();
	kit::buffer_message message{};
	message.buffer = id;
	message.destination = to;
	testing::internal::CaptureStderr();
	ASSERT_EQ(kit::post(to.port, kit::kConsumerBufferReceived, &message,
	                    sizeof(message)),
	          B_OK);
	const status_t synced = test_sync(receiver->Node());
	const std::string lines = testing::internal::GetCapturedStderr();
	ASSERT_EQ(synced, B_OK);
	EXPECT_EQ(kit_bad_message_count(), refused + 1);
	const std::string refusal = c.receiver == kAProducer
	                                ? std::string("refused message")
	                                : "refused buffer " + std::to_string(id);
	EXPECT_NE(lines.find(refusal), std::string::npos) << lines;

	// Nobody used or recycled it, and nothing was forwarded.
	ASSERT_EQ(test_sync(fNode->Node()), B_OK);
	EXPECT_EQ(holderGroup->CountFreeBuffers(), 0);
	EXPECT_EQ(holder->CountHeld(), 1);
	EXPECT_EQ(holder->CountReceived(), size_t(1));
	EXPECT_EQ(other->CountReceived(), size_t(1));
	if (peerBuffer != NULL) {
		EXPECT_EQ(own.CountFreeBuffers(), 0);
		peerBuffer->Recycle();
	}

	holder->SetHoldBuffers(false);
	holder->RecycleHeld();
	ASSERT_EQ(fGraph.producer->Send(timely_buffer(1)), B_OK);
	ExpectEveryBufferEverywhere(2);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HeldBufferTest,
    testing::Values(held_buffer_case{"AConsumersBufferNamedToTheNode",
                                     kHeldByAConsumer, kTheNode},
                    held_buffer_case{"AConsumersBufferNamedToAnotherConsumer",
                                     kHeldByAConsumer, kAnotherConsumer},
                    held_buffer_case{"AReceivedBufferNamedToItsHolderAgain",
                                     kHeldByAConsumer, kTheHolder},
                    held_buffer_case{"AConsumersBufferNamedToAProducer",
                                     kHeldByAConsumer, kAProducer},
                    held_buffer_case{"ABufferThePeerNeverSent", kHeldByThePeer,
                                     kTheNode}),
    [](const testing::TestParamInfo<held_buffer_case>& param) {
	    return std::string(param.param.name);
    });

// #pragma mark - a group handed to two nodes

// One step of handing the same group around: to node `to` ('a' or 'b'),
// for the output with source id `output`.
struct hand_over_step {
	const char* name;
	char to;
	int32 output;
	status_t status;
};

// A group has one owner at a time, the node it was handed to, which deletes
// it: a hand-over to another node is refused without asking that node (two
// owners would delete it twice), and a group that a node refused is still
// its maker's to hand on.
TEST(GroupOwnership, AGroupThatOneNodeOwnsIsRefusedToAnother) {
	const int32 groups = kit_group_count();
	{
		FanOutGraph a;
		FanOutGraph b;
		Velmor* nodeA = new Velmor(NULL);
		Velmor* nodeB = new Velmor(NULL);
		ASSERT_EQ(a.Start(nodeA, new TestProducer("a source")), B_OK);
		ASSERT_EQ(a.AddConsumer(new TestConsumer("a sink")), B_OK);
		ASSERT_EQ(b.Start(nodeB, new TestProducer("b source")), B_OK);
		ASSERT_EQ(b.AddConsumer(new TestConsumer("b sink")), B_OK);
		BBufferGroup* group = new BBufferGroup(512, 2);
		const int32 id = group->ID();

		const hand_over_step kSteps[] = {
		    {"to A, for an output it does not have", 'a', 9,
		     B_MEDIA_BAD_SOURCE},
		    {"to B, which takes it", 'b', 0, B_OK},
		    {"to A, while B owns it", 'a', 0, B_NOT_ALLOWED},
		    {"to A's open output, while B owns it", 'a', 1, B_NOT_ALLOWED},
		    {"to B again, for the same output", 'b', 0, B_OK},
		    {"to another output of B", 'b', 1, B_BAD_VALUE},
		};
		for (const hand_over_step& step : kSteps) {
			SCOPED_TRACE(step.name);
			FanOutGraph& graph = step.to == 'a' ? a : b;
			const media_source source(graph.node->ControlPort(), step.output);
			EXPECT_EQ(BBufferConsumer::SetOutputBuffersFor(
			              source, media_destination::null, group),
			          step.status);
		}
		ASSERT_EQ(test_sync(nodeA->Node()), B_OK);
		ASSERT_EQ(test_sync(nodeB->Node()), B_OK);
		EXPECT_EQ(nodeB->OutputAt(0)->buffer_group, group);
		for (int32 i = 0; i < nodeA->CountOutputs(); i++)
			EXPECT_NE(nodeA->OutputAt(i)->buffer_group, group);
		EXPECT_EQ(nodeB->OutputAt(1)->buffer_group, nullptr);

		// Both stream, B into the group it took.
		for (FanOutGraph* graph : {&a, &b}) {
			ASSERT_EQ(graph->producer->Send(timely_buffer(0)), B_OK);
			ASSERT_TRUE(graph->consumers[0]->WaitForReceived(1));
			EXPECT_EQ(graph->consumers[0]->Received()[0].data,
			          test_pattern(0, 64));
		}
		EXPECT_EQ(b.consumers[0]->Received()[0].size, size_t(512));
		EXPECT_EQ(BBufferGroup::ForID(id), group);
		// B deletes the group when its output goes, and A never does.
	}
	EXPECT_EQ(kit_group_count(), groups);
}

// The fan-out copies no more than the incoming buffer holds, whatever its
// header claims.
TEST_F(MisbehavingPeer, AHeaderClaimingMoreThanItsBufferHoldsIsCopiedCut) {
	Build({0, 0});
	buffer_plan plan = timely_buffer(0, 256);
	plan.size_used = 4096;
	ASSERT_EQ(fGraph.producer->Send(plan), B_OK);
	for (TestConsumer* consumer : fGraph.consumers) {
		ASSERT_TRUE(consumer->WaitForReceived(1));
		const received_buffer copy = consumer->Received()[0];
		EXPECT_EQ(copy.size_used, 256u);
		EXPECT_EQ(copy.data, plan.data);
	}
}

// The sender of a buffer gives it away; a node that cannot use it gives it
// back to its group, so that the buffer's producer does not wait for it.
TEST_F(MisbehavingPeer,
       ABufferSentToANodeThatConsumesNothingGoesBackToItsGroup) {
	Build({});
	BBufferGroup group(64, 1);
	BBuffer* buffer = group.RequestBuffer(0, 0);
	ASSERT_NE(buffer, nullptr);
	kit::buffer_message message{};
	message.buffer = buffer->ID();
	message.destination = media_destination(fGraph.producer->ControlPort(), 0);
	ASSERT_EQ(kit_note_buffer_sent(buffer, fGraph.producer->ControlPort()),
	          B_OK);
	ASSERT_EQ(kit::post(fGraph.producer->ControlPort(),
	                    kit::kConsumerBufferReceived, &message,
	                    sizeof(message)),
	          B_OK);
	ASSERT_EQ(test_sync(fGraph.producer->Node()), B_OK);
	EXPECT_EQ(group.CountFreeBuffers(), 1);
}

// Times and latencies come from peers and may be anything: events due at
// either end of the range, or beyond what the clocks can count, and a late
// notice that would push the node's latency past the end, are held at the
// ends instead of overflowing, and the node goes on.
TEST_F(MisbehavingPeer, TimesAtTheEndsOfTheRangeLeaveTheNodeStreaming) {
	Build({0});
	const bigtime_t kTimes[] = {INT64_MAX,     INT64_MAX - 1,        INT64_MIN,
	                            INT64_MIN + 1, INT64_MAX / 1000 + 1, -1};
	for (bigtime_t time : kTimes) {
		SCOPED_TRACE(time);
		kit::node_time_request request{};
		request.performance_time = time;
		request.other_time = time;
		for (int32 code : {kit::kNodeStart, kit::kNodeSeek, kit::kNodeStop,
		                   kit::kNodeTimeWarp}) {
			kit::plain_reply reply{};
			ASSERT_EQ(kit::request(fNode->ControlPort(), code, request, reply),
			          B_OK);
		}
	}
	ASSERT_EQ(fGraph.SetRunMode(BMediaNode::B_INCREASE_LATENCY), B_OK);
	ASSERT_EQ(fGraph.consumers[0]->SendLateNotice(INT64_MAX), B_OK);
	ASSERT_EQ(fGraph.consumers[0]->SendLateNotice(INT64_MAX), B_OK);
	ASSERT_EQ(test_sync(fNode->Node()), B_OK);
	EXPECT_EQ(fNode->InternalLatency(), INT64_MAX);

	ASSERT_EQ(fGraph.producer->Send(timely_buffer(0)), B_OK);
	ExpectEveryBufferEverywhere(1);
}

// #pragma mark - a peer that floods a node

// Every data status becomes an event in the node's queue, due at the time
// it names. A peer sending them without end fills the queue to its
// capacity and no further: the rest are refused and counted, and the node
// streams on.
TEST_F(MisbehavingPeer, AFloodOfDataStatusFillsTheNodesQueueOnlyToItsCapacity) {
	Build({0});
	const int32 kExtra = 100;
	const bigtime_t last = far_future();
	const int64 refused = kit_refused_event_count();
	for (int32 i = 0; i < BTimedEventQueue::kMaxEvents + kExtra; i++) {
		kit::data_status_message message{};
		message.destination = fGraph.nodeInput.destination;
		message.status = B_DATA_AVAILABLE;
		// Latest first: each lands at the front of the queue.
		message.at_time = last - i;
		ASSERT_EQ(kit::post(fNode->ControlPort(),
		                    kit::kConsumerProducerDataStatus, &message,
		                    sizeof(message)),
		          B_OK);
	}
	ASSERT_EQ(test_sync(fNode->Node()), B_OK);
	EXPECT_EQ(kit_refused_event_count(), refused + kExtra);

	ASSERT_EQ(fGraph.producer->Send(timely_buffer(0)), B_OK);
	ExpectEveryBufferEverywhere(1);
}

// #pragma mark - messages of the wrong size

// Every code the kit knows, with the size of its record and whether the
// sender waits for an answer; but the wake-up of a control loop, which has
// no content to be short of.
struct coded_message {
	const char* name;
	int32 code;
	size_t size;
	bool request;
};

const coded_message kMessages[] = {
    {"start", kit::kNodeStart, sizeof(kit::node_time_request), true},
    {"stop", kit::kNodeStop, sizeof(kit::node_time_request), true},
    {"seek", kit::kNodeSeek, sizeof(kit::node_time_request), true},
    {"run mode", kit::kNodeSetRunMode, sizeof(kit::node_value_request), true},
    {"time source", kit::kNodeSetTimeSource, sizeof(kit::node_value_request),
     true},
    {"time warp", kit::kNodeTimeWarp, sizeof(kit::node_time_request), true},
    {"preroll", kit::kNodePreroll, sizeof(kit::node_ping_request), true},
    {"ping", kit::kNodePing, sizeof(kit::node_ping_request), true},
    {"accept format", kit::kConsumerAcceptFormat,
     sizeof(kit::accept_format_request), true},
    {"next input", kit::kConsumerGetNextInput, sizeof(kit::cookie_request),
     true},
    {"dispose input cookie", kit::kConsumerDisposeInputCookie,
     sizeof(kit::dispose_cookie_message), false},
    {"buffer", kit::kConsumerBufferReceived, sizeof(kit::buffer_message),
     false},
    {"data status", kit::kConsumerProducerDataStatus,
     sizeof(kit::data_status_message), false},
    {"latency for", kit::kConsumerGetLatencyFor,
     sizeof(kit::destination_request), true},
    {"connected", kit::kConsumerConnected, sizeof(kit::connected_request),
     true},
    {"disconnected", kit::kConsumerDisconnected,
     sizeof(kit::connection_request), true},
    {"format changed", kit::kConsumerFormatChanged,
     sizeof(kit::format_changed_request), true},
    {"format suggestion", kit::kProducerFormatSuggestion,
     sizeof(kit::format_suggestion_request), true},
    {"format proposal", kit::kProducerFormatProposal,
     sizeof(kit::format_proposal_request), true},
    {"format change", kit::kProducerFormatChangeRequested,
     sizeof(kit::format_change_request), true},
    {"next output", kit::kProducerGetNextOutput, sizeof(kit::cookie_request),
     true},
    {"dispose output cookie", kit::kProducerDisposeOutputCookie,
     sizeof(kit::dispose_cookie_message), false},
    {"buffer group", kit::kProducerSetBufferGroup,
     sizeof(kit::set_buffer_group_request), true},
    {"latency", kit::kProducerGetLatency, sizeof(kit::node_ping_request), true},
    {"prepare", kit::kProducerPrepareToConnect, sizeof(kit::prepare_request),
     true},
    {"connect", kit::kProducerConnect, sizeof(kit::connect_request), true},
    {"disconnect", kit::kProducerDisconnect, sizeof(kit::connection_request),
     true},
    {"late notice", kit::kProducerLateNotice, sizeof(kit::late_notice_message),
     false},
    {"enable output", kit::kProducerEnableOutput,
     sizeof(kit::enable_output_request), true},
    {"play rate", kit::kProducerSetPlayRate, sizeof(kit::play_rate_request),
     true},
    {"additional buffer", kit::kProducerAdditionalBuffer,
     sizeof(kit::additional_buffer_message), false},
    {"latency changed", kit::kProducerLatencyChanged,
     sizeof(kit::latency_changed_message), false},
    {"send counts", kit::kProducerGetSendCounts,
     sizeof(kit::send_counts_request), true},
    {"ended sends", kit::kProducerGetEndedSends,
     sizeof(kit::ended_sends_request), true},
};

// A message one byte short or one byte long for its code is refused before
// any field is read: a request long enough to say where to answer gets
// B_BAD_VALUE at once, anything else is dropped, and nothing changes.
TEST_F(MisbehavingPeer,
       AMessageOfTheWrongSizeForItsCodeIsRefusedAndChangesNothing) {
	Build({0});
	const port_id answers = create_port(8, "wrong sizes");
	ASSERT_GT(answers, 0);

	for (const coded_message& m : kMessages) {
		for (size_t size : {m.size - 1, m.size + 1}) {
			SCOPED_TRACE(testing::Message()
			             << m.name << ", " << size << " bytes");
			// Zeroes, but for a header that names where to answer.
			char bytes[B_PORT_MAX_MESSAGE_SIZE] = {};
			const kit::request_header header{answers, 1234};
			memcpy(bytes, &header, sizeof(header));
			const int64 refused = kit_bad_message_count();
			ASSERT_EQ(write_port(fNode->ControlPort(), m.code, bytes, size),
			          B_OK);
			ASSERT_EQ(test_sync(fNode->Node()), B_OK);
			EXPECT_EQ(kit_bad_message_count(), refused + 1);

			int32 code = 0;
			kit::plain_reply reply{};
			const ssize_t got = read_port_etc(
			    answers, &code, &reply, sizeof(reply), B_RELATIVE_TIMEOUT, 0);
			if (m.request && size >= sizeof(kit::request_header)) {
				ASSERT_EQ(got, ssize_t(sizeof(reply)));
				EXPECT_EQ(code, kit::kReply);
				EXPECT_EQ(reply.header.cookie, 1234);
				EXPECT_EQ(reply.header.result, B_BAD_VALUE);
			} else {
				EXPECT_EQ(got, B_WOULD_BLOCK);
			}
		}
	}
	delete_port(answers);

	// The node is as it was, and streams as before.
	EXPECT_EQ(fNode->CountOutputs(), 2);
	EXPECT_EQ(fNode->NextOutputID(), 2);
	ASSERT_EQ(fGraph.producer->Send(timely_buffer(0)), B_OK);
	ExpectEveryBufferEverywhere(1);
}

// #pragma mark - a connection to the node itself

// Copies sent to the node's own input would come back into the fan-out and
// wait for a buffer of their own output's group, which they hold: the node
// would wait for itself. So neither a reservation nor a confirmed
// connection may name the node itself.
TEST_F(MisbehavingPeer, AnOutputCannotBeConnectedToTheNodeItself) {
	Build({0});
	const media_source open(fNode->ControlPort(), 1);
	const media_destination itself(fNode->ControlPort(), 0);

	kit::prepare_request prepare{};
	prepare.source = open;
	prepare.destination = itself;
	kit::prepare_reply prepared{};
	EXPECT_EQ(kit::request(fNode->ControlPort(), kit::kProducerPrepareToConnect,
	                       prepare, prepared),
	          B_MEDIA_BAD_DESTINATION);

	// A Connect that skipped the reservation leaves the output open.
	kit::connect_request connect{};
	connect.source = open;
	connect.destination = itself;
	kit::connect_reply named{};
	ASSERT_EQ(kit::request(fNode->ControlPort(), kit::kProducerConnect, connect,
	                       named),
	          B_OK);
	ASSERT_EQ(fNode->CountOutputs(), 2);
	EXPECT_EQ(fNode->OutputAt(1)->output.destination, media_destination::null);

	ASSERT_EQ(fGraph.producer->Send(timely_buffer(0)), B_OK);
	ExpectEveryBufferEverywhere(1);
	ASSERT_EQ(test_sync(fNode->Node()), B_OK);
}

// #pragma mark - a producer that stops reading its port

// A port that nobody reads, full to the last slot: a producer that has
// stopped reading while it waits for something else.
class FullPort {
public:
	FullPort() : fPort(create_port(4, "full producer")) {
		while (fPort > 0 && write_port_etc(fPort, 0x7e570000, NULL, 0,
		                                   B_RELATIVE_TIMEOUT, 0) == B_OK) {
		}
	}
	~FullPort() { delete_port(fPort); }
	port_id Port() const { return fPort; }
	// What is queued, besides the messages that filled it.
	ssize_t Extra() const { return port_count(fPort) - 4; }

private:
	port_id fPort;
};

// A consumer that lets the test send its notifications.
class NotifyingConsumer : public TestConsumer {
public:
	NotifyingConsumer()
	    : BMediaNode("notifying consumer"), TestConsumer("notifying consumer") {
	}
	// The control thread stops before this class's part of the object goes.
	~NotifyingConsumer() override { Quit(); }

	status_t LatencyChange(bigtime_t latency) {
		const media_input input = Input();
		return SendLatencyChange(input.source, input.destination, latency);
	}
};

enum notification { kLateNotice, kLatencyChange };

struct notification_case {
	const char* name;
	notification kind;
};

// Notifications upstream are not worth a stall: into a full port they are
// dropped at once and counted, and the sender is told so.
TEST(Notifications, ANotificationToAFullPortIsDroppedAtOnceAndCounted) {
	const notification_case kCases[] = {
	    {"a late notice", kLateNotice},
	    {"a latency change", kLatencyChange},
	};
	FullPort producer;
	ASSERT_GT(producer.Port(), 0);
	NotifyingConsumer* consumer = new NotifyingConsumer;
	ASSERT_EQ(test_register(consumer), B_OK);
	kit::connected_request connect{};
	connect.source = media_source(producer.Port(), 0);
	connect.destination = consumer->Input().destination;
	kit::connected_reply connected{};
	ASSERT_EQ(kit::request(consumer->ControlPort(), kit::kConsumerConnected,
	                       connect, connected),
	          B_OK);

	for (const notification_case& c : kCases) {
		SCOPED_TRACE(c.name);
		const int64 dropped = kit_dropped_notification_count();
		const status_t status = c.kind == kLateNotice
		                            ? consumer->SendLateNotice(5000)
		                            : consumer->LatencyChange(5000);
		EXPECT_EQ(status, B_WOULD_BLOCK);
		EXPECT_EQ(kit_dropped_notification_count(), dropped + 1);
		EXPECT_EQ(producer.Extra(), 0);
	}
	test_release(consumer);
}

// A producer whose one output is connected to `port`, as if a consumer
// that owns that port had connected.
TestProducer* producer_connected_to(port_id port) {
	TestProducer* producer = new TestProducer("status source", 64, 2);
	if (test_register(producer) != B_OK)
		return NULL;
	kit::prepare_request prepare{};
	prepare.source = producer->Output().source;
	prepare.destination = media_destination(port, 0);
	prepare.format = test_raw_audio_format();
	kit::prepare_reply prepared{};
	kit::connect_request connect{};
	connect.source = prepare.source;
	connect.destination = prepare.destination;
	connect.format = prepare.format;
	kit::connect_reply named{};
	if (kit::request(producer->ControlPort(), kit::kProducerPrepareToConnect,
	                 prepare, prepared) != B_OK ||
	    kit::request(producer->ControlPort(), kit::kProducerConnect, connect,
	                 named) != B_OK) {
		test_release(producer);
		return NULL;
	}
	return producer;
}

// The next message on `port` other than the ones that filled it, waiting up
// to 10 s: its code, and the status of a data status. A buffer in it goes
// back to its group.
struct arrival {
	int32 code = 0;
	int32 status = 0;
};

arrival next_arrival(port_id port) {
	for (;;) {
		arrival got;
		alignas(8) char bytes[B_PORT_MAX_MESSAGE_SIZE];
		const ssize_t size =
		    read_port_etc(port, &got.code, bytes, sizeof(bytes),
		                  B_RELATIVE_TIMEOUT, 10000000);
		if (size < 0)
			return arrival{};
		if (got.code == 0x7e570000)
			continue;
		kit::data_status_message status;
		if (kit::read_message(bytes, size_t(size), &status))
			got.status = status.status;
		kit_give_back_sent_buffer(port, got.code, bytes, size_t(size));
		return got;
	}
}

// A data status travels downstream with the buffers. Into a full port it is
// kept instead of waited for, the latest for each consumer; it goes out as
// soon as there is room, from the producer's control loop or ahead of the
// next buffer, so that it keeps its place before the buffers sent after it.
TEST(Notifications, ADataStatusForAFullPortIsKeptAndArrivesInItsPlace) {
	const int32 groups = kit_group_count();
	FullPort consumer;
	ASSERT_GT(consumer.Port(), 0);
	TestProducer* producer = producer_connected_to(consumer.Port());
	ASSERT_NE(producer, nullptr);

	// Kept: each newer status takes the place of the one before.
	const int64 dropped = kit_dropped_notification_count();
	EXPECT_EQ(producer->ReportDataStatus(B_DATA_AVAILABLE), B_OK);
	EXPECT_EQ(producer->ReportDataStatus(B_PRODUCER_STOPPED), B_OK);
	EXPECT_EQ(producer->ReportDataStatus(B_DATA_AVAILABLE), B_OK);
	EXPECT_EQ(consumer.Extra(), 0);
	EXPECT_EQ(kit_dropped_notification_count(), dropped + 2);

	// A buffer sent now waits for room behind the kept status.
	status_t sent = B_ERROR;
	std::thread sender([&] { sent = producer->Send(timely_buffer(0)); });
	arrival first = next_arrival(consumer.Port());
	arrival second = next_arrival(consumer.Port());
	sender.join();
	EXPECT_EQ(sent, B_OK);
	EXPECT_EQ(first.code, kit::kConsumerProducerDataStatus);
	EXPECT_EQ(first.status, B_DATA_AVAILABLE);
	EXPECT_EQ(second.code, kit::kConsumerBufferReceived);

	// With no buffer after it, the control loop sends it once there is room.
	while (write_port_etc(consumer.Port(), 0x7e570000, NULL, 0,
	                      B_RELATIVE_TIMEOUT, 0) == B_OK) {
	}
	EXPECT_EQ(producer->ReportDataStatus(B_PRODUCER_STOPPED), B_OK);
	arrival last = next_arrival(consumer.Port());
	EXPECT_EQ(last.code, kit::kConsumerProducerDataStatus);
	EXPECT_EQ(last.status, B_PRODUCER_STOPPED);

	test_release(producer);
	EXPECT_EQ(kit_group_count(), groups);
}

// The node tells its producer of every late buffer. A producer that has
// stopped reading its port must not stall the node: the notices it cannot
// take are dropped, and the node goes on with the next buffer at once.
TEST(Notifications,
     ANodeWhoseProducerStopsReadingDropsItsLateNoticesAndGoesOn) {
	const int32 groups = kit_group_count();
	{
		FullPort producer;
		ASSERT_GT(producer.Port(), 0);
		Velmor* node = new Velmor(NULL);
		ASSERT_EQ(test_register(node), B_OK);
		TestConsumer* consumer = new TestConsumer("sink");
		ASSERT_EQ(test_register(consumer), B_OK);

		kit::connected_request connect{};
		connect.source = media_source(producer.Port(), 0);
		connect.destination = media_destination(node->ControlPort(), 0);
		connect.format = test_raw_audio_format();
		strcpy(connect.name, "stuck producer");
		kit::connected_reply connected{};
		ASSERT_EQ(kit::request(node->ControlPort(), kit::kConsumerConnected,
		                       connect, connected),
		          B_OK);
		media_output output;
		media_input input;
		ASSERT_EQ(test_connect(node->Node(), consumer->Node(), &output, &input),
		          B_OK);
		ASSERT_EQ(BMediaRoster::Roster()->SetRunModeNode(
		              node->Node(), BMediaNode::B_DECREASE_PRECISION),
		          B_OK);

		// Three buffers long past their start times, then a timely one.
		BBufferGroup incoming(64, 4);
		const int64 dropped = kit_dropped_notification_count();
		for (int32 i = 0; i < 4; i++) {
			BBuffer* buffer = incoming.RequestBuffer(0, 0);
			ASSERT_NE(buffer, nullptr);
			media_header* header = buffer->Header();
			header->type = B_MEDIA_RAW_AUDIO;
			header->time_source = node->TimeSource()->ID();
			header->destination = 0;
			header->start_time = i < 3 ? 1000 : far_future();
			memcpy(buffer->Data(), test_pattern(i, 64).data(), 64);
			buffer->SetSizeUsed(64);
			ASSERT_EQ(kit_note_buffer_sent(buffer, node->ControlPort()), B_OK);
			kit::buffer_message message{};
			message.buffer = buffer->ID();
			message.destination = connect.destination;
			ASSERT_EQ(kit::post(node->ControlPort(),
			                    kit::kConsumerBufferReceived, &message,
			                    sizeof(message)),
			          B_OK);
		}
		ASSERT_TRUE(consumer->WaitForReceived(1));
		ASSERT_EQ(test_sync(node->Node()), B_OK);
		EXPECT_EQ(kit_dropped_notification_count(), dropped + 3);
		EXPECT_EQ(consumer->Received()[0].data, test_pattern(3, 64));
		EXPECT_EQ(incoming.CountFreeBuffers(), 4);

		EXPECT_EQ(test_disconnect(output, input), B_OK);
		test_release(consumer);
		test_release(node);
	}
	EXPECT_EQ(kit_group_count(), groups);
}

// #pragma mark - a peer that disappears

// Who waits for the peer: the test itself, or the node while it connects an
// output and asks the new consumer for its latency.
enum waiting_caller { kRosterCaller, kNodeCaller };

struct vanishing_case {
	const char* name;
	waiting_caller caller;
};

class VanishingPeerTest : public MisbehavingPeer,
                          public testing::WithParamInterface<vanishing_case> {
protected:
	void SetUp() override {
		MisbehavingPeer::SetUp();
		fTimeout = BMediaRoster::Roster()->RequestTimeout();
		// Short, so that the waiting ends soon; no timing is checked.
		BMediaRoster::Roster()->SetRequestTimeout(200000);
	}

	void TearDown() override {
		BMediaRoster::Roster()->SetRequestTimeout(fTimeout);
		MisbehavingPeer::TearDown();
	}

	bigtime_t fTimeout = 0;
};

// A request carries its own reply port and waits there with a deadline, so
// a peer whose port goes away in the middle gives the waiting caller an
// error by its deadline at the latest, never a hang.
TEST_P(VanishingPeerTest,
       APeerWhosePortDisappearsMidRequestGivesTheCallerAnError) {
	const vanishing_case& c = GetParam();
	SCOPED_TRACE(c.name);
	Build({});

	// The peer: a port that takes requests and never answers, deleted once
	// the request has arrived.
	const port_id peer = create_port(8, "vanishing peer");
	ASSERT_GT(peer, 0);
	std::thread vanish([peer] {
		wait_until([peer] { return port_count(peer) > 0; });
		delete_port(peer);
	});

	if (c.caller == kRosterCaller) {
		kit::node_ping_request request{};
		EXPECT_LT(kit::request(peer, kit::kNodePing, request), B_OK);
	} else {
		// The node reserves its open output for the peer, and then asks it
		// for its latency while it connects.
		kit::prepare_request prepare{};
		prepare.source = media_source(fNode->ControlPort(), 0);
		prepare.destination = media_destination(peer, 0);
		kit::prepare_reply prepared{};
		ASSERT_EQ(kit::request(fNode->ControlPort(),
		                       kit::kProducerPrepareToConnect, prepare,
		                       prepared),
		          B_OK);
		kit::connect_request connect{};
		connect.source = prepare.source;
		connect.destination = prepare.destination;
		strcpy(connect.name, "gone");
		kit::connect_reply named{};
		kit::request(fNode->ControlPort(), kit::kProducerConnect, connect,
		             named);
		// The node's own wait ends with an error, which counts as no
		// latency, and the connection stands.
		ASSERT_TRUE(
		    wait_until([&] { return test_sync(fNode->Node()) == B_OK; }));
		EXPECT_EQ(fNode->CountOutputs(), 2);
		EXPECT_EQ(fNode->OutputAt(0)->latency, 0);
	}
	vanish.join();

	// The node answers as before, and its stream goes on.
	ASSERT_EQ(fGraph.AddConsumer(new TestConsumer("sink")), B_OK);
	ASSERT_EQ(fGraph.producer->Send(timely_buffer(0)), B_OK);
	ExpectEveryBufferEverywhere(1);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, VanishingPeerTest,
    testing::Values(vanishing_case{"the roster waits", kRosterCaller},
                    vanishing_case{"the node waits", kNodeCaller}),
    [](const testing::TestParamInfo<vanishing_case>& param) {
	    return param.param.caller == kRosterCaller ? "RosterWaits"
	                                               : "NodeWaits";
    });

} // namespace
