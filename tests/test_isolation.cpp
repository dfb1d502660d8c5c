// One consumer must not stop the stream for the others. In the real-time run
// modes a consumer that keeps every buffer of its group, or stops reading its
// port, costs the other outputs nothing: its output skips the buffers it
// cannot take (counted), and once it has skipped for the documented time the
// node lets it go through the roster and tells it. Offline, where the stream
// must be exact, the node waits for it instead.
//
// Threads: the test's thread paces the producer in real time and drives the
// graph through the roster; every node runs its hooks on its own control
// thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "BufferGroup.h"
#include "transport/KitTransport.h"
#include "MediaServices.h"
#include "wire/PortRing.h"
#include "transport/PortTable.h"
#include "nodes/SendCounts.h"
#include "MediaRoster.h"
#include "TestNodes.h"
#include "TestSupport.h"
#include "TimeSource.h"
#include "Velmor.h"

namespace {

// Buffers are due every kPeriod and sent kAhead before they are due. The
// healthy consumers report kLatency, which gives their outputs groups of a
// few buffers: a consumer that a loaded machine keeps from running for a
// few milliseconds still takes each copy in time.
constexpr bigtime_t kPeriod = 10000;
constexpr bigtime_t kLatency = 20000;
constexpr bigtime_t kAhead = kLatency + 20000;
// 2.2 s of stream: a stopped reader's port takes 65 buffers before it is
// full, and then it is let go after a second of taking nothing.
constexpr int32 kBuffers = 220;
constexpr size_t kSize = 64;

// A consumer that stops reading its port: its control thread is held in
// BufferReceived until the test lets it go on.
class StoppedReader : public TestConsumer {
public:
	StoppedReader() : BMediaNode("stopped reader"), TestConsumer("stopped reader") {}
	~StoppedReader() override {
		Resume();
		Quit();
	}

	void Stop() { fStopped.store(true); }
	void Resume() { fStopped.store(false); }

	void BufferReceived(BBuffer* buffer) override {
		while (fStopped.load())
			snooze(1000);
		TestConsumer::BufferReceived(buffer);
	}

private:
	std::atomic<bool> fStopped{false};
};

enum stall { kHoldsItsBuffers, kStopsReadingItsPort };

struct stall_case {
	const char* name;
	stall kind;
};

class Isolation : public VelmorGraphTest,
                  public testing::WithParamInterface<stall_case> {
protected:
	// producer -> Velmor -> healthy, stalled, healthy, in a real-time mode.
	void Build(TestConsumer* stalled) {
		fNode = new Velmor(NULL);
		ASSERT_EQ(fGraph.Start(fNode, new TestProducer("producer", 256, 8)),
		          B_OK);
		ASSERT_EQ(
		    fGraph.AddConsumer(new TestConsumer("healthy 1", kLatency)), B_OK);
		ASSERT_EQ(fGraph.AddConsumer(stalled), B_OK);
		ASSERT_EQ(
		    fGraph.AddConsumer(new TestConsumer("healthy 2", kLatency)), B_OK);
	}

	// Sends buffers 0 .. count-1, each kAhead before it is due.
	void Stream(int32 count) {
		const bigtime_t first = system_time() + 50000;
		for (int32 i = 0; i < count; i++) {
			buffer_plan plan;
			plan.data = test_pattern(i, kSize);
			plan.start_time = first + i * kPeriod;
			snooze_until(plan.start_time - kAhead);
			ASSERT_EQ(fGraph.producer->Send(plan), B_OK);
		}
		fFirst = first;
	}

	// Consumer `index` got every buffer in order, but for those the node
	// dropped as late (told to the producer): a loaded machine may keep the
	// test's thread from sending in time, which costs every consumer alike.
	void ExpectEveryBuffer(size_t index, int32 count) {
		SCOPED_TRACE(index);
		TestConsumer* consumer = fGraph.consumers[index];
		const int32 late = fGraph.producer->CountLateNotices();
		ASSERT_TRUE(consumer->WaitForReceived(count - late));
		ASSERT_EQ(test_sync(fNode->Node()), B_OK);
		const std::vector<received_buffer> received = consumer->Received();
		ASSERT_EQ(received.size(), size_t(count - late));
		int32 i = 0;
		for (const received_buffer& buffer : received) {
			while (i < count && buffer.start_time != fFirst + i * kPeriod)
				i++;
			ASSERT_LT(i, count) << "a buffer out of order";
			EXPECT_EQ(buffer.data, test_pattern(i, kSize)) << i;
			i++;
		}
	}

	bigtime_t fFirst = 0;
};

TEST_P(Isolation, AStalledConsumerCostsTheOthersNothingAndIsLetGoAndTold) {
	const stall_case& c = GetParam();
	TestConsumer* stalled = nullptr;
	StoppedReader* reader = nullptr;
	if (c.kind == kStopsReadingItsPort) {
		reader = new StoppedReader;
		stalled = reader;
	} else {
		stalled = new TestConsumer("greedy");
	}
	Build(stalled);
	ASSERT_EQ(fGraph.SetRunMode(BMediaNode::B_DECREASE_PRECISION), B_OK);
	if (reader != nullptr) {
		// Its own group, larger than its port, so that the port is what
		// fills.
		ASSERT_EQ(reader->HandOverGroup(new BBufferGroup(256, 200)), B_OK);
		reader->Stop();
	} else {
		stalled->SetHoldBuffers(true);
	}

	StdoutCapture capture;
	Stream(kBuffers);
	ExpectEveryBuffer(0, kBuffers);
	ExpectEveryBuffer(2, kBuffers);
	ASSERT_EQ(test_sync(fNode->Node()), B_OK);
	const std::string lines = capture.Take();

	// Let go within the stream: only the two healthy outputs and the open
	// one are left, and the stalled consumer got far fewer buffers.
	EXPECT_NE(lines.find("Velmor: let go of output 1"), std::string::npos)
	    << lines;
	EXPECT_EQ(fNode->CountOutputs(), 3);
	media_send_count counts[8];
	int32 countCount = 0;
	ASSERT_EQ(get_media_send_counts(fNode->Node(), counts, 8, &countCount,
	                                nullptr),
	          B_OK);
	EXPECT_EQ(countCount, 2);
	for (int32 i = 0; i < fNode->CountOutputs(); i++) {
		const output_jack* record = fNode->OutputAt(i);
		if (record->output.destination == media_destination::null)
			continue;
		EXPECT_EQ(record->sent, kBuffers - fGraph.producer->CountLateNotices());
		EXPECT_EQ(record->skipped, 0);
		// What others see of it agrees with the node.
		for (int32 j = 0; j < std::min(countCount, int32(8)); j++) {
			if (counts[j].destination != record->output.destination)
				continue;
			EXPECT_EQ(counts[j].sent, record->sent);
			EXPECT_EQ(counts[j].skipped, 0);
		}
	}
	// The output that was let go is among the ended connections, with
	// what the node said it had sent and skipped.
	const size_t figures = lines.find("ms, ", lines.find("let go of output 1"));
	ASSERT_NE(figures, std::string::npos) << lines;
	long long nodeSent = -1;
	long long nodeSkipped = -1;
	ASSERT_EQ(sscanf(lines.c_str() + figures, "ms, %lld sent, %lld skipped",
	                 &nodeSent, &nodeSkipped),
	          2);
	EXPECT_GT(nodeSkipped, 0);
	media_ended_send ended[4];
	int32 endedCount = 0;
	int64 next = 0;
	ASSERT_EQ(get_media_ended_sends(fNode->Node(), 0, ended, 4, &endedCount,
	                                &next),
	          B_OK);
	ASSERT_EQ(endedCount, 1);
	EXPECT_EQ(next, 1);
	EXPECT_EQ(ended[0].why, B_SEND_END_LET_GO);
	EXPECT_EQ(ended[0].counts.sent, nodeSent);
	EXPECT_EQ(ended[0].counts.skipped, nodeSkipped);
	// Told of it: at once, or, whose port was full, once it reads again
	// (after the buffers that were in its port).
	if (reader != nullptr) {
		EXPECT_EQ(stalled->CountDisconnections(), 0);
		reader->Resume();
	}
	EXPECT_TRUE(wait_until([&] { return stalled->CountDisconnections() == 1; }));
	EXPECT_LT(stalled->CountReceived(), size_t(kBuffers / 2));
	stalled->SetHoldBuffers(false);
	stalled->RecycleHeld();
}

INSTANTIATE_TEST_SUITE_P(
    RealTime, Isolation,
    testing::Values(stall_case{"AConsumerThatHoldsItsBuffers", kHoldsItsBuffers},
                    stall_case{"AConsumerThatStopsReadingItsPort",
                               kStopsReadingItsPort}),
    [](const testing::TestParamInfo<stall_case>& param) {
	    return std::string(param.param.name);
    });

// A writer that died between its claim of a position in the consumer's
// port and its publish (simulated by writing the ring's header): the
// consumer's reader skips the position after half a second and goes on,
// the node skips that consumer meanwhile, and the others lose nothing.
TEST_F(Isolation, AMessageClaimedAndNeverWrittenInAConsumersPortCostsTheOthersNothing) {
	TestConsumer* victim = new TestConsumer("victim", kLatency);
	Build(victim);
	ASSERT_EQ(fGraph.SetRunMode(BMediaNode::B_DECREASE_PRECISION), B_OK);
	{
		port_ref port = kit_current_transport().FindPort(victim->ControlPort());
		ASSERT_TRUE(port);
		static_cast<port_ring_header*>(port->Memory())
		    ->count.fetch_add(1, std::memory_order_seq_cst);
	}
	testing::internal::CaptureStderr();
	Stream(kBuffers);
	ExpectEveryBuffer(0, kBuffers);
	ExpectEveryBuffer(2, kBuffers);
	const std::string lines = testing::internal::GetCapturedStderr();
	EXPECT_NE(lines.find("skipped a message that was claimed"),
	          std::string::npos)
	    << lines;
	// The victim took buffers again once its reader went past the
	// position, and was not let go.
	const std::vector<received_buffer> got = victim->Received();
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back().start_time, fFirst + (kBuffers - 1) * kPeriod);
	EXPECT_EQ(victim->CountDisconnections(), 0);
}

// Garbage over a consumer's ring (as a confused or hostile process that
// maps it could write): the node's sends to it fail at once as to a port
// that is gone, the node lets that output go, and the others lose nothing.
TEST_F(Isolation, GarbageOverAConsumersRingCostsTheOthersNothingAndItIsLetGo) {
	TestConsumer* victim = new TestConsumer("victim", kLatency);
	Build(victim);
	ASSERT_EQ(fGraph.SetRunMode(BMediaNode::B_DECREASE_PRECISION), B_OK);
	testing::internal::CaptureStderr();
	{
		port_ref port = kit_current_transport().FindPort(victim->ControlPort());
		ASSERT_TRUE(port);
		auto* header = static_cast<port_ring_header*>(port->Memory());
		// Positions that no ring of its capacity can be in.
		header->head.store(1000, std::memory_order_seq_cst);
		header->count.store(5, std::memory_order_seq_cst);
		std::atomic_ref<uint32>(header->capacity)
		    .store(3, std::memory_order_relaxed);
	}
	StdoutCapture capture;
	Stream(kBuffers);
	ExpectEveryBuffer(0, kBuffers);
	ExpectEveryBuffer(2, kBuffers);
	ASSERT_EQ(test_sync(fNode->Node()), B_OK);
	const std::string lines = capture.Take();
	const std::string errors = testing::internal::GetCapturedStderr();
	EXPECT_NE(errors.find("its ring makes no sense"), std::string::npos)
	    << errors;
	EXPECT_NE(lines.find("Velmor: let go of output 1"), std::string::npos)
	    << lines;
	for (int32 i = 0; i < fNode->CountOutputs(); i++) {
		const output_jack* record = fNode->OutputAt(i);
		if (record->output.destination == media_destination::null)
			continue;
		EXPECT_EQ(record->skipped, 0);
	}
}

class OfflineIsolation : public VelmorGraphTest {};

// Offline the stream is exact: the node waits for the consumer that holds
// its buffers, however long, and does not let it go.
TEST_F(OfflineIsolation, AConsumerThatHoldsItsBuffersMakesTheNodeWaitAndIsKept) {
	BuildGraph({0, 0}, new TestProducer("producer", 256, 8));
	ASSERT_EQ(fGraph.SetRunMode(BMediaNode::B_OFFLINE), B_OK);
	TestConsumer* greedy = fGraph.consumers[0];
	greedy->SetHoldBuffers(true);
	for (int32 i = 0; i < 3; i++) {
		buffer_plan plan;
		plan.data = test_pattern(i, kSize);
		plan.start_time = i * kPeriod;
		ASSERT_EQ(fGraph.producer->Send(plan), B_OK);
	}
	ASSERT_TRUE(greedy->WaitForReceived(1));
	ASSERT_TRUE(fGraph.consumers[1]->WaitForReceived(1));
	// Longer than a real-time output would be given.
	snooze(1500000);
	EXPECT_EQ(greedy->CountReceived(), size_t(1));
	EXPECT_EQ(fGraph.consumers[1]->CountReceived(), size_t(1));
	EXPECT_EQ(greedy->CountDisconnections(), 0);
	// The program that holds the node reads its counts meanwhile, its
	// control thread being busy waiting: one buffer sent to each, none
	// skipped.
	media_send_count counts[4];
	int32 count = 0;
	ASSERT_EQ(get_own_media_send_counts(fNode, counts, 4, &count), B_OK);
	ASSERT_EQ(count, 2);
	for (int32 i = 0; i < count; i++) {
		EXPECT_EQ(counts[i].sent, 1);
		EXPECT_EQ(counts[i].skipped, 0);
	}

	greedy->SetHoldBuffers(false);
	greedy->RecycleHeld();
	for (TestConsumer* consumer : fGraph.consumers)
		EXPECT_TRUE(consumer->WaitForReceived(3));
	EXPECT_EQ(greedy->CountDisconnections(), 0);
}

// The kit counts, for each destination, the buffers of the producer's stream
// (told apart by start time) that went elsewhere and not to it; a
// destination connected later misses none before it; a disconnected one
// keeps its figures among the ended connections, of which the last ones
// are kept, however many ended.
TEST(SendCounts, ADestinationLeftOutOfARoundCountsItAsSkippedAndEndedOnesAreKeptBounded) {
	send_counts counts;
	const media_destination a(7, 1), b(7, 2), late(9, 1);
	counts.Begin(a);
	counts.Begin(b);
	for (bigtime_t start = 0; start < 10; start++) {
		counts.NoteBuffer(start);
		counts.Count(a, true);
		if (start % 3 != 0) // b misses 0, 3, 6 and 9
			counts.Count(b, start != 5); // and its port refuses 5
		if (start == 4)
			counts.Begin(late);
		if (start >= 5)
			counts.Count(late, true);
	}
	auto find = [&](const media_destination& destination) {
		for (const send_counts::slot& each : counts.slots) {
			if (each.key.load() != 0 &&
			    counts.CountOf(each).destination == destination)
				return counts.CountOf(each);
		}
		return media_send_count{};
	};
	EXPECT_EQ(find(a).sent, 10);
	EXPECT_EQ(find(a).skipped, 0);
	EXPECT_EQ(find(b).sent, 5);
	EXPECT_EQ(find(b).refused, 1);
	EXPECT_EQ(find(b).skipped, 5);
	EXPECT_EQ(find(late).sent, 5);
	EXPECT_EQ(find(late).skipped, 0);

	counts.End(b, B_SEND_END_PROCESS_DIED);
	EXPECT_EQ(find(b).sent, 0); // forgotten
	media_ended_send ended[4];
	int32 copied = 0;
	int64 next = 0;
	counts.CopyEnded(0, ended, 4, &copied, &next);
	ASSERT_EQ(copied, 1);
	EXPECT_EQ(next, 1);
	EXPECT_EQ(ended[0].why, B_SEND_END_PROCESS_DIED);
	EXPECT_EQ(ended[0].counts.skipped, 5);

	const int64 many = send_counts::kEndedKept + 50;
	for (int64 i = 0; i < many; i++) {
		counts.Begin(late);
		counts.End(late, B_SEND_END_DISCONNECTED);
	}
	counts.CopyEnded(1, ended, 4, &copied, &next);
	ASSERT_EQ(copied, 4);
	// The oldest ones were forgotten: reading on from 1 starts at the
	// oldest kept.
	EXPECT_EQ(next, 1 + many - send_counts::kEndedKept + 4);
	EXPECT_EQ(ended[0].why, B_SEND_END_DISCONNECTED);
}

} // namespace
