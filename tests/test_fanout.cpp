// The Velmor node's fan-out: every buffer that reaches its input is checked
// and copied, data and timing header, to every connected consumer. Graphs
// are built through the roster with real nodes on their own threads; the
// event handling is tested by calling the hooks directly on a node that is
// not registered. Every test that moves buffers ends with all of them back
// in their groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BufferGroup.h"
#include "ChecksumSink.h"
#include "KitStats.h"
#include "ManualTimeSource.h"
#include "MediaRoster.h"
#include "TestNodes.h"
#include "TestSupport.h"
#include "TimeSource.h"
#include "TimedEventQueue.h"
#include "ToneSource.h"
#include "Velmor.h"

namespace {

// A start time that no latency of these tests makes late.
bigtime_t far_future() {
	return system_time() + 10000000000LL;
}

// Graphs with a default producer; the base checks at the end that nothing
// was left behind.
class FanOutTest : public VelmorGraphTest {
protected:
	// producer -> Velmor -> one consumer per latency.
	void Build(std::vector<bigtime_t> latencies,
	           TestProducer* producer = new TestProducer()) {
		BuildGraph(latencies, producer);
	}

	// Returns once the node and the producer handled everything sent so far.
	void Sync() {
		ASSERT_EQ(test_sync(fNode->Node()), B_OK);
		ASSERT_EQ(test_sync(fGraph.producer->Node()), B_OK);
	}

	TestProducer* Producer() { return fGraph.producer; }
	TestConsumer* Consumer(size_t i) { return fGraph.consumers[i]; }
};

// #pragma mark - delivery

TEST_F(FanOutTest, AKnownPatternReachesEveryConsumerByteForByteInOrder) {
	Build({0, 0, 0});
	const int32 kBuffers = 40;
	const bigtime_t start = far_future();
	std::vector<buffer_plan> sent;
	for (int32 i = 0; i < kBuffers; i++) {
		buffer_plan plan;
		plan.data = test_pattern(i, 1 + (i * 37) % 256);
		plan.start_time = start + i * 1000;
		plan.type = i % 2 == 0 ? B_MEDIA_RAW_AUDIO : B_MEDIA_ENCODED_AUDIO;
		ASSERT_EQ(Producer()->Send(plan), B_OK);
		sent.push_back(plan);
	}

	for (size_t c = 0; c < 3; c++) {
		SCOPED_TRACE(c);
		ASSERT_TRUE(Consumer(c)->WaitForReceived(kBuffers));
		const std::vector<received_buffer> received = Consumer(c)->Received();
		ASSERT_EQ(received.size(), size_t(kBuffers));
		for (int32 i = 0; i < kBuffers; i++) {
			SCOPED_TRACE(i);
			EXPECT_EQ(received[i].data, sent[i].data);
			EXPECT_EQ(received[i].size_used, sent[i].data.size());
			EXPECT_EQ(received[i].type, sent[i].type);
			EXPECT_EQ(received[i].start_time, sent[i].start_time);
			EXPECT_EQ(received[i].time_source, BTimeSource::System()->ID());
			EXPECT_EQ(received[i].destination, fGraph.inputs[c].destination.id);
		}
	}
}

TEST_F(FanOutTest, ADisabledOutputStillGetsItsCopies) {
	Build({0});
	ASSERT_EQ(BBufferConsumer::SetOutputEnabled(fGraph.outputs[0].source,
	                                            fGraph.inputs[0].destination,
	                                            false),
	          B_OK);
	EXPECT_FALSE(fNode->OutputAt(0)->enabled);

	buffer_plan plan;
	plan.data = test_pattern(1, 32);
	plan.start_time = far_future();
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	ASSERT_TRUE(Consumer(0)->WaitForReceived(1));
	EXPECT_EQ(Consumer(0)->Received()[0].data, plan.data);
}

TEST_F(FanOutTest, OfflineTheNodePullsAWholeStreamOneBufferAtATime) {
	Build({0, 0, 0}, new TestProducer("offline", 64, 2));
	ASSERT_EQ(fGraph.SetRunMode(BMediaNode::B_OFFLINE), B_OK);

	const int32 kBuffers = 10000;
	auto make = [](int32 index) {
		buffer_plan plan;
		plan.data = test_pattern(index, 16 + index % 48);
		plan.start_time = bigtime_t(index) * 1000;
		return plan;
	};
	ASSERT_EQ(Producer()->StartPullStream(kBuffers, make), B_OK);

	for (size_t c = 0; c < 3; c++) {
		SCOPED_TRACE(c);
		ASSERT_TRUE(wait_until(
		    [&] { return Consumer(c)->CountReceived() >= size_t(kBuffers); },
		    60000000));
	}
	ASSERT_TRUE(wait_until(
	    [&] { return Producer()->CountAdditionalRequests() >= kBuffers; }));
	Sync();
	// One request after each buffer, the last one answered with nothing.
	EXPECT_EQ(Producer()->CountAdditionalRequests(), kBuffers);
	EXPECT_EQ(Producer()->CountPulledSent(), kBuffers);

	for (size_t c = 0; c < 3; c++) {
		SCOPED_TRACE(c);
		const std::vector<received_buffer> received = Consumer(c)->Received();
		ASSERT_EQ(received.size(), size_t(kBuffers));
		for (int32 i = 0; i < kBuffers; i++) {
			const buffer_plan expected = make(i);
			if (received[i].data != expected.data ||
			    received[i].start_time != expected.start_time) {
				ADD_FAILURE() << "buffer " << i << " differs";
				break;
			}
		}
	}
}

TEST_F(FanOutTest,
       ConsumersComingAndGoingDuringAStreamMissNothingWhileConnected) {
	Build({}, new TestProducer("stream", 64, 8));
	TestConsumer* permanent = new TestConsumer("permanent");
	permanent->SetKeepData(false);
	ASSERT_EQ(fGraph.AddConsumer(permanent), B_OK);

	// The buffer's index travels in its start time.
	const bigtime_t base = far_future();
	std::atomic<bool> stop{false};
	std::atomic<int32> sent{0};
	std::atomic<status_t> streamStatus{B_OK};
	TestProducer* producer = Producer();
	std::thread streamer;
	// However the test ends, the stream stops first.
	struct stream_stopper {
		std::atomic<bool>& stop;
		std::thread& thread;
		~stream_stopper() {
			stop = true;
			if (thread.joinable())
				thread.join();
		}
	} stopper{stop, streamer};
	streamer = std::thread([&] {
		for (int32 i = 0; !stop.load(); i++) {
			buffer_plan plan;
			plan.data = test_pattern(i, 64);
			plan.start_time = base + i;
			status_t status = producer->Send(plan);
			if (status != B_OK) {
				streamStatus = status;
				return;
			}
			sent = i + 1;
			// Enough buffers to overlap every connection, not so many that
			// the permanent consumer's record grows large.
			snooze(100);
		}
	});

	const int32 kCycles = 1000;
	for (int32 cycle = 0; cycle < kCycles; cycle++) {
		TestConsumer* consumer = new TestConsumer("cycle");
		ASSERT_EQ(fGraph.AddConsumer(consumer), B_OK) << "cycle " << cycle;
		ASSERT_TRUE(consumer->WaitForReceived(1)) << "cycle " << cycle;
		ASSERT_EQ(fGraph.DetachConsumer(fGraph.consumers.size() - 1), consumer);

		const std::vector<received_buffer> received = consumer->Received();
		bool intact = true;
		for (size_t i = 0; i < received.size() && intact; i++) {
			const int32 index = int32(received[i].start_time - base);
			if (i > 0 &&
			    received[i].start_time != received[i - 1].start_time + 1)
				intact = false;
			if (received[i].data != test_pattern(index, 64))
				intact = false;
		}
		EXPECT_TRUE(intact) << "cycle " << cycle << ": a buffer was lost or "
		                    << "changed while the consumer was connected";
		ASSERT_EQ(test_release(consumer), B_OK);
		if (!intact)
			break;
	}

	stop = true;
	if (streamer.joinable())
		streamer.join();
	ASSERT_EQ(streamStatus.load(), B_OK);
	const int32 total = sent.load();
	ASSERT_TRUE(wait_until(
	    [&] { return permanent->CountReceived() >= size_t(total); }));
	const std::vector<received_buffer> received = permanent->Received();
	ASSERT_EQ(received.size(), size_t(total));
	for (int32 i = 0; i < total; i++) {
		if (received[i].start_time != base + i) {
			ADD_FAILURE() << "the permanent consumer missed buffer " << i;
			break;
		}
	}
	// Only the permanent output and the open one are left.
	Sync();
	EXPECT_EQ(fNode->CountOutputs(), 2);
}

// #pragma mark - buffer groups

TEST_F(FanOutTest, AConsumersOwnGroupIsTheOneItsCopiesComeFrom) {
	Build({0});
	BBufferGroup* group = new BBufferGroup(256, 3);
	const int32 groupID = group->ID();
	std::vector<BBuffer*> buffers(3);
	ASSERT_EQ(group->GetBufferList(3, buffers.data()), B_OK);
	std::set<media_buffer_id> ids;
	for (BBuffer* buffer : buffers)
		ids.insert(buffer->ID());
	ASSERT_EQ(Consumer(0)->HandOverGroup(group), B_OK);

	const bigtime_t start = far_future();
	for (int32 i = 0; i < 6; i++) {
		buffer_plan plan;
		plan.data = test_pattern(i, 100);
		plan.start_time = start + i;
		ASSERT_EQ(Producer()->Send(plan), B_OK);
	}
	ASSERT_TRUE(Consumer(0)->WaitForReceived(6));
	for (const received_buffer& copy : Consumer(0)->Received())
		EXPECT_EQ(ids.count(copy.id), size_t(1));

	// Handing over NULL deletes the group; the next buffer makes a new one.
	ASSERT_EQ(Consumer(0)->HandOverGroup(NULL), B_OK);
	EXPECT_EQ(BBufferGroup::ForID(groupID), nullptr);
	Consumer(0)->ClearReceived();

	StdoutCapture capture;
	buffer_plan plan;
	plan.data = test_pattern(9, 100);
	plan.start_time = start + 9;
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	ASSERT_TRUE(Consumer(0)->WaitForReceived(1));
	Sync();
	EXPECT_EQ(capture.Take(), "Invalid buffergroup - allocating new buffers\n");
	const received_buffer copy = Consumer(0)->Received()[0];
	EXPECT_EQ(ids.count(copy.id), size_t(0));
	EXPECT_EQ(copy.data, plan.data);
	ASSERT_NE(fNode->OutputAt(0)->buffer_group, nullptr);
	EXPECT_NE(fNode->OutputAt(0)->buffer_group->ID(), groupID);
}

// How many buffers the group made for an output holds, by the latency of
// its consumer, when the buffer duration is 5000 µs.
struct group_count_case {
	bigtime_t latency;
	int32 count;
};

std::ostream& operator<<(std::ostream& out, const group_count_case& c) {
	return out << "latency " << c.latency << " -> " << c.count << " buffers";
}

class GroupCountTest : public FanOutTest,
                       public testing::WithParamInterface<group_count_case> {};

TEST_P(GroupCountTest,
       TheFirstBufferMakesAGroupSizedFromTheBufferAndTheLatency) {
	const group_count_case& c = GetParam();
	Build({c.latency}, new TestProducer("producer", 256, 2));
	ASSERT_EQ(fNode->BufferDuration(), 5000);

	StdoutCapture capture;
	buffer_plan plan;
	plan.data = test_pattern(0, 10);
	plan.start_time = far_future();
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	ASSERT_TRUE(Consumer(0)->WaitForReceived(1));
	Sync();
	EXPECT_EQ(capture.Take(), "Invalid buffergroup - allocating new buffers\n");

	const output_jack* record = fNode->OutputAt(0);
	ASSERT_NE(record->buffer_group, nullptr);
	int32 count = 0;
	ASSERT_EQ(record->buffer_group->CountBuffers(&count), B_OK);
	EXPECT_EQ(count, c.count);
	// Sized from the buffer's capacity, not from what it used.
	EXPECT_EQ(record->buffer_size, uint32(256));
	const received_buffer copy = Consumer(0)->Received()[0];
	EXPECT_EQ(copy.size, size_t(256));
	EXPECT_EQ(copy.size_used, uint32(10));
	EXPECT_EQ(copy.data, plan.data);
}

INSTANTIATE_TEST_SUITE_P(
    Latencies, GroupCountTest,
    testing::Values(group_count_case{0, 1}, group_count_case{5000, 1},
                    group_count_case{5001, 2}, group_count_case{15000, 3},
                    // A negative latency still gives the output a buffer.
                    group_count_case{-5001, 1}, group_count_case{-20000, 1},
                    // The latency is taken as a 32-bit value.
                    group_count_case{(bigtime_t(1) << 32) + 5001, 2},
                    // No more buffers than a group can have.
                    group_count_case{30000000,
                                     BBufferGroup::kMaxBuffersPerGroup}));

// Buffers reach the node a whole downstream latency (its slowest
// consumer's) ahead of their start times, and a consumer that plays out may
// keep each copy until then: every output's group is counted from that
// largest latency, whatever the output's own consumer reports.
struct shared_count_case {
	std::vector<bigtime_t> latencies;
	int32 count;
};

std::ostream& operator<<(std::ostream& out, const shared_count_case& c) {
	out << "latencies";
	for (bigtime_t latency : c.latencies)
		out << " " << latency;
	return out << " -> " << c.count << " buffers each";
}

class SharedCountTest : public FanOutTest,
                        public testing::WithParamInterface<shared_count_case> {
};

TEST_P(SharedCountTest, EveryOutputsGroupIsCountedFromTheSlowestConsumer) {
	const shared_count_case& c = GetParam();
	Build(c.latencies, new TestProducer("producer", 256, 2));

	buffer_plan plan;
	plan.data = test_pattern(0, 10);
	plan.start_time = far_future();
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	for (size_t i = 0; i < c.latencies.size(); i++)
		ASSERT_TRUE(Consumer(i)->WaitForReceived(1));
	Sync();

	for (size_t i = 0; i < c.latencies.size(); i++) {
		SCOPED_TRACE(i);
		const output_jack* record = fNode->OutputAt(int32(i));
		ASSERT_NE(record->buffer_group, nullptr);
		int32 count = 0;
		ASSERT_EQ(record->buffer_group->CountBuffers(&count), B_OK);
		EXPECT_EQ(count, c.count);
	}
}

INSTANTIATE_TEST_SUITE_P(Latencies, SharedCountTest,
                         testing::Values(shared_count_case{{5000, 100000}, 20},
                                         shared_count_case{{100000, 5000}, 20},
                                         shared_count_case{{0, 15000, 5001}, 3},
                                         shared_count_case{{-20000, 5001}, 2}));

// Raw audio in buffers shorter than the nominal 5 ms comes more often, and
// more of it is held at once: the count follows the input's own buffer
// duration then, with about 5 ms to spare. Latencies 5000 and 100000; the
// producer's buffers hold 256 bytes.
struct audio_count_case {
	const char* name;
	float rate;
	size_t buffer_size; // the format's; 0: the incoming buffer's 256 bytes
	int32 count;
};

std::ostream& operator<<(std::ostream& out, const audio_count_case& c) {
	return out << c.name;
}

class AudioCountTest : public FanOutTest,
                       public testing::WithParamInterface<audio_count_case> {};

TEST_P(AudioCountTest, ShortAudioBuffersGetAsManyAsTheyHoldAtOnce) {
	const audio_count_case& c = GetParam();
	media_format format = test_raw_audio_format();
	format.u.raw_audio.frame_rate = c.rate;
	format.u.raw_audio.channel_count = 2;
	format.u.raw_audio.format = media_raw_audio_format::B_AUDIO_FLOAT;
	format.u.raw_audio.buffer_size = c.buffer_size;
	Build({5000, 100000}, new TestProducer("audio", 256, 2, format));

	buffer_plan plan;
	plan.data = test_pattern(0, 256);
	plan.start_time = far_future();
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	ASSERT_TRUE(Consumer(0)->WaitForReceived(1));
	ASSERT_TRUE(Consumer(1)->WaitForReceived(1));
	Sync();
	for (int32 i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		int32 count = 0;
		ASSERT_EQ(fNode->OutputAt(i)->buffer_group->CountBuffers(&count), B_OK);
		EXPECT_EQ(count, c.count);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioCountTest,
    testing::Values(
        // 1024 frames: 23 ms, longer than 5 ms.
        audio_count_case{"long buffers", 44100, 8192, 20},
        // 128 frames: 2902 us; (100000 + 5000 - 2902) / 2903 + 1.
        audio_count_case{"short buffers", 44100, 1024, 36},
        // The format leaves the size open: 256 bytes are 32 frames, 725 us.
        audio_count_case{"size from the buffer", 44100, 0, 144},
        // Without a rate the duration is unknown.
        audio_count_case{"rate unknown", 0, 1024, 20}),
    [](const testing::TestParamInfo<audio_count_case>& test) {
	    std::string name = test.param.name;
	    std::replace(name.begin(), name.end(), ' ', '_');
	    return name;
    });

TEST_F(FanOutTest,
       ASlowerConsumerEnlargesTheNodesGroupsAndKeepsAHandedOverOne) {
	Build({5000, 0});
	BBufferGroup* handed = new BBufferGroup(256, 2);
	const int32 handedID = handed->ID();
	ASSERT_EQ(Consumer(1)->HandOverGroup(handed), B_OK);

	// The first consumer keeps the only buffer of the group the node makes
	// for it.
	Consumer(0)->SetHoldBuffers(true);
	const bigtime_t start = far_future();
	buffer_plan first;
	first.data = test_pattern(0, 64);
	first.start_time = start;
	ASSERT_EQ(Producer()->Send(first), B_OK);
	ASSERT_TRUE(Consumer(0)->WaitForReceived(1));
	ASSERT_TRUE(Consumer(1)->WaitForReceived(1));
	Sync();
	const int32 smallID = fNode->OutputAt(0)->buffer_group->ID();
	int32 count = 0;
	ASSERT_EQ(fNode->OutputAt(0)->buffer_group->CountBuffers(&count), B_OK);
	ASSERT_EQ(count, 1);

	// The connection goes through while that buffer is still held: the
	// small group is deleted without waiting for it.
	ASSERT_EQ(fGraph.AddConsumer(new TestConsumer("slow", 100000)), B_OK);
	Sync();
	EXPECT_EQ(BBufferGroup::ForID(smallID), nullptr);
	const output_jack* enlarged = fNode->OutputAt(0);
	ASSERT_NE(enlarged->buffer_group, nullptr);
	ASSERT_EQ(enlarged->buffer_group->CountBuffers(&count), B_OK);
	EXPECT_EQ(count, 20);
	EXPECT_EQ(enlarged->buffer_size, uint32(256));
	const output_jack* kept = fNode->OutputAt(1);
	ASSERT_NE(kept->buffer_group, nullptr);
	EXPECT_EQ(kept->buffer_group->ID(), handedID);
	ASSERT_EQ(kept->buffer_group->CountBuffers(&count), B_OK);
	EXPECT_EQ(count, 2);
	EXPECT_EQ(Consumer(0)->CountHeld(), 1);

	// The held buffer of the deleted group goes back once it is recycled,
	// and the stream goes on to every consumer from the new groups.
	Consumer(0)->RecycleHeld();
	Consumer(0)->SetHoldBuffers(false);
	StdoutCapture capture;
	for (int32 i = 1; i <= 5; i++) {
		buffer_plan plan;
		plan.data = test_pattern(i, 64);
		plan.start_time = start + i;
		ASSERT_EQ(Producer()->Send(plan), B_OK);
	}
	for (size_t c = 0; c < 3; c++) {
		SCOPED_TRACE(c);
		const size_t expected = c == 2 ? 5 : 6;
		ASSERT_TRUE(Consumer(c)->WaitForReceived(expected));
		const std::vector<received_buffer> received = Consumer(c)->Received();
		ASSERT_EQ(received.size(), expected);
		EXPECT_EQ(received.back().data, test_pattern(5, 64));
	}
	Sync();
	// Only the new consumer's output had no group yet.
	EXPECT_EQ(capture.Take(), "Invalid buffergroup - allocating new buffers\n");
}

// #pragma mark - latency changes

// A producer that records every latency change its consumer reports.
class LatencyWatchingProducer : public TestProducer {
public:
	LatencyWatchingProducer()
	    : BMediaNode("watching"), TestProducer("watching") {}
	// The control thread stops before this class's part goes: it may be
	// calling the hooks below.
	~LatencyWatchingProducer() override { Quit(); }

	// Any thread.
	std::vector<bigtime_t> Take() {
		std::lock_guard<std::mutex> lock(fChangesLock);
		std::vector<bigtime_t> changes;
		changes.swap(fChanges);
		return changes;
	}

	// Control thread.
	void LatencyChanged(const media_source& source,
	                    const media_destination& destination,
	                    bigtime_t newLatency, uint32 /*flags*/) override {
		const media_output output = Output();
		std::lock_guard<std::mutex> lock(fChangesLock);
		// A change for another connection would be a fault: note it as such.
		fChanges.push_back(source == output.source &&
		                           destination == output.destination
		                       ? newLatency
		                       : -1);
	}

	// Any thread: the producer's control thread stops reading its port
	// until Resume(), so that its port fills up. Returns once the control
	// thread has stopped, so that no slot it reads afterwards is freed.
	status_t Pause() {
		{
			std::lock_guard<std::mutex> lock(fChangesLock);
			fPaused = true;
		}
		status_t status = write_port(ControlPort(), kPauseCode, NULL, 0);
		if (status != B_OK)
			return status;
		std::unique_lock<std::mutex> lock(fChangesLock);
		fResumed.wait(lock, [this] { return fHeld; });
		return B_OK;
	}

	void Resume() {
		std::lock_guard<std::mutex> lock(fChangesLock);
		fPaused = false;
		fResumed.notify_all();
	}

	// Control thread.
	status_t HandleMessage(int32 code, const void* data, size_t size) override {
		if (code == kFillCode)
			return B_OK;
		if (code != kPauseCode)
			return TestProducer::HandleMessage(code, data, size);
		std::unique_lock<std::mutex> lock(fChangesLock);
		fHeld = true;
		fResumed.notify_all();
		fResumed.wait(lock, [this] { return !fPaused; });
		fHeld = false;
		return B_OK;
	}

	// Codes only this producer knows: one that pauses it, and one that it
	// takes and forgets.
	static constexpr int32 kPauseCode = 0x1001;
	static constexpr int32 kFillCode = 0x1002;

private:
	std::mutex fChangesLock;
	std::condition_variable fResumed;
	bool fPaused = false;
	bool fHeld = false;
	std::vector<bigtime_t> fChanges;
};

TEST_F(FanOutTest, AConnectionThatChangesTheDownstreamLatencyTellsTheProducer) {
	LatencyWatchingProducer* producer = new LatencyWatchingProducer;
	Build({}, producer);

	// Each step adds a consumer of that latency, or removes the consumer
	// at `remove`; `told` is what the producer hears, if anything.
	struct step {
		bigtime_t latency;
		int32 remove;
		std::vector<bigtime_t> told;
	};
	const step steps[] = {
	    {5000, -1, {5050}},     // the first consumer
	    {3000, -1, {}},         // a faster one changes nothing
	    {100000, -1, {100050}}, // a slower one
	    {0, 1, {}},             // the faster one leaves
	    {0, 1, {5050}},         // the slowest leaves
	    {0, 0, {50}},           // the last one leaves
	};
	for (size_t i = 0; i < std::size(steps); i++) {
		SCOPED_TRACE(i);
		const step& s = steps[i];
		if (s.remove < 0) {
			ASSERT_EQ(fGraph.AddConsumer(new TestConsumer("sink", s.latency)),
			          B_OK);
		} else {
			ASSERT_EQ(fGraph.RemoveConsumer(size_t(s.remove)), B_OK);
		}
		Sync();
		EXPECT_EQ(producer->Take(), s.told);
	}
}

TEST_F(FanOutTest, ALatencyChangeThatFindsTheProducersPortFullIsToldLater) {
	LatencyWatchingProducer* producer = new LatencyWatchingProducer;
	Build({5000}, producer);
	Sync();
	producer->Take();

	// The producer stops reading, and its port fills up.
	ASSERT_EQ(producer->Pause(), B_OK);
	while (write_port_etc(producer->ControlPort(),
	                      LatencyWatchingProducer::kFillCode, NULL, 0,
	                      B_RELATIVE_TIMEOUT, 0) == B_OK) {
	}
	ASSERT_EQ(fGraph.AddConsumer(new TestConsumer("slow", 100000)), B_OK);
	producer->Resume();
	Sync();
	EXPECT_EQ(producer->Take(), std::vector<bigtime_t>{});

	// The next buffer tells it.
	buffer_plan plan;
	plan.data = test_pattern(0, 16);
	plan.start_time = far_future();
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	ASSERT_TRUE(Consumer(1)->WaitForReceived(1));
	Sync();
	EXPECT_EQ(producer->Take(), std::vector<bigtime_t>{100050});

	// Once, not with every buffer.
	plan.start_time++;
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	ASSERT_TRUE(Consumer(1)->WaitForReceived(2));
	Sync();
	EXPECT_EQ(producer->Take(), std::vector<bigtime_t>{});
}

TEST_F(FanOutTest, AfterTheProducerLeftNoLatencyChangeIsSent) {
	LatencyWatchingProducer* producer = new LatencyWatchingProducer;
	Build({5000, 100000}, producer);
	Sync();
	producer->Take();
	ASSERT_EQ(test_disconnect(fGraph.producerOutput, fGraph.nodeInput), B_OK);

	// The slowest leaves: the latency drops, with nobody upstream to tell.
	ASSERT_EQ(fGraph.RemoveConsumer(1), B_OK);
	Sync();
	EXPECT_EQ(fNode->DownstreamLatency(), 5000);
	EXPECT_EQ(producer->Take(), std::vector<bigtime_t>{});
}

// How many bytes a copy carries: never more than the incoming buffer holds,
// whatever its header claims, nor more than the outgoing buffer holds.
struct copy_size_case {
	const char* name;
	uint32 size_used;
	size_t consumer_group; // 0: the node makes the group
	uint32 copied;
};

std::ostream& operator<<(std::ostream& out, const copy_size_case& c) {
	return out << c.name;
}

class CopySizeTest : public FanOutTest,
                     public testing::WithParamInterface<copy_size_case> {};

TEST_P(CopySizeTest, ACopyNeverRunsPastEitherBuffer) {
	const copy_size_case& c = GetParam();
	SCOPED_TRACE(c.name);
	Build({0}, new TestProducer("producer", 256, 2));
	if (c.consumer_group != 0) {
		ASSERT_EQ(
		    Consumer(0)->HandOverGroup(new BBufferGroup(c.consumer_group, 2)),
		    B_OK);
	}

	buffer_plan plan;
	plan.data = test_pattern(3, 256);
	plan.size_used = c.size_used;
	plan.start_time = far_future();
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	ASSERT_TRUE(Consumer(0)->WaitForReceived(1));

	const received_buffer copy = Consumer(0)->Received()[0];
	EXPECT_EQ(copy.size_used, c.copied);
	ASSERT_EQ(copy.data.size(), size_t(c.copied));
	EXPECT_TRUE(
	    std::equal(copy.data.begin(), copy.data.end(), plan.data.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CopySizeTest,
    testing::Values(
        copy_size_case{"part used", 100, 0, 100},
        copy_size_case{"all used", 256, 0, 256},
        copy_size_case{"header claims more than the buffer", 1000, 0, 256},
        copy_size_case{"header claims everything", UINT32_MAX, 0, 256},
        copy_size_case{"smaller outgoing buffers", 200, 64, 64},
        copy_size_case{"smaller outgoing, claim too large", 5000, 64, 64},
        copy_size_case{"larger outgoing, claim too large", 1000, 512, 256},
        copy_size_case{"fits the smaller buffers", 40, 64, 40}));

// #pragma mark - buffers that are not forwarded

// Buffers the node refuses in offline mode, with the producer reporting
// data: what is printed, and whether the next buffer is pulled all the same.
struct refused_case {
	const char* name;
	bool foreign_time_source;
	bool foreign_destination;
	const char* line;
	bool pulls;
};

std::ostream& operator<<(std::ostream& out, const refused_case& c) {
	return out << c.name;
}

class RefusedBufferTest : public FanOutTest,
                          public testing::WithParamInterface<refused_case> {};

TEST_P(RefusedBufferTest, ARefusedBufferIsRecycledAndForwardedNowhere) {
	const refused_case& c = GetParam();
	SCOPED_TRACE(c.name);
	Build({0});
	// A first buffer gives the output its group.
	buffer_plan warmUp;
	warmUp.data = test_pattern(0, 32);
	warmUp.start_time = far_future();
	ASSERT_EQ(Producer()->Send(warmUp), B_OK);
	ASSERT_TRUE(Consumer(0)->WaitForReceived(1));

	ASSERT_EQ(fGraph.SetRunMode(BMediaNode::B_OFFLINE), B_OK);
	ASSERT_EQ(Producer()->ReportDataStatus(B_DATA_AVAILABLE), B_OK);

	StdoutCapture capture;
	buffer_plan refused;
	refused.data = test_pattern(1, 32);
	refused.start_time = 1;
	if (c.foreign_time_source)
		refused.time_source = 12345;
	if (c.foreign_destination)
		refused.destination = media_destination(fNode->ControlPort(), 3);
	ASSERT_EQ(Producer()->Send(refused), B_OK);

	buffer_plan marker;
	marker.data = test_pattern(2, 32);
	marker.start_time = 2;
	ASSERT_EQ(Producer()->Send(marker), B_OK);
	ASSERT_TRUE(Consumer(0)->WaitForReceived(2));
	const int32 pulls = (c.pulls ? 1 : 0) + 1;
	ASSERT_TRUE(wait_until(
	    [&] { return Producer()->CountAdditionalRequests() >= pulls; }));
	Sync();
	EXPECT_EQ(capture.Take(), c.line);
	EXPECT_EQ(Producer()->CountAdditionalRequests(), pulls);

	const std::vector<received_buffer> received = Consumer(0)->Received();
	ASSERT_EQ(received.size(), size_t(2));
	EXPECT_EQ(received[1].data, marker.data);
	int32 free = 0;
	EXPECT_EQ(Producer()->Group()->CountBuffers(&free), B_OK);
	EXPECT_EQ(Producer()->Group()->CountFreeBuffers(), free);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RefusedBufferTest,
    testing::Values(refused_case{"time source mismatch", true, false,
                                 "Timesource Mismatch\n", false},
                    refused_case{"wrong destination", false, true, "", true}));

// Lateness against the largest downstream latency (10000 µs) at performance
// time 1000000, by run mode and start time.
struct lateness_case {
	BMediaNode::run_mode mode;
	bigtime_t start_time;
	bigtime_t lateness; // 0: forwarded
};

std::ostream& operator<<(std::ostream& out, const lateness_case& c) {
	return out << "run mode " << int(c.mode) << ", due at " << c.start_time;
}

class LatenessTest : public FanOutTest,
                     public testing::WithParamInterface<lateness_case> {
protected:
	// Outlives the graph, which the fixture tears down first.
	ManualTimeSource fClock{1000000};
};

TEST_P(LatenessTest, ABufferThatCanNoLongerArriveInTimeIsDroppedAndReported) {
	const lateness_case& c = GetParam();
	ManualTimeSource& clock = fClock;
	Build({10000});
	ASSERT_EQ(fNode->DownstreamLatency(), 10000);
	ASSERT_EQ(fGraph.SetTimeSource(clock.ID()), B_OK);
	ASSERT_EQ(fGraph.SetRunMode(c.mode), B_OK);

	StdoutCapture capture;
	buffer_plan plan;
	plan.data = test_pattern(4, 48);
	plan.start_time = c.start_time;
	plan.time_source = clock.ID();
	ASSERT_EQ(Producer()->Send(plan), B_OK);

	if (c.lateness > 0) {
		ASSERT_TRUE(
		    wait_until([&] { return Producer()->CountLateNotices() >= 1; }));
		Sync();
		EXPECT_EQ(capture.Take(), "Received buffer " +
		                              std::to_string(c.lateness) +
		                              " usecs late from TestProducer\n");
		const std::vector<late_notice> notices = Producer()->LateNotices();
		ASSERT_EQ(notices.size(), size_t(1));
		EXPECT_EQ(notices[0].how_much, c.lateness);
		EXPECT_EQ(notices[0].performance_time, c.start_time);
		EXPECT_EQ(Consumer(0)->CountReceived(), size_t(0));
	} else {
		ASSERT_TRUE(Consumer(0)->WaitForReceived(1));
		Sync();
		EXPECT_EQ(capture.Take(),
		          "Invalid buffergroup - allocating new buffers\n");
		EXPECT_EQ(Producer()->CountLateNotices(), 0);
		EXPECT_EQ(Consumer(0)->Received()[0].data, plan.data);
		EXPECT_EQ(Consumer(0)->Received()[0].time_source, clock.ID());
	}
}

INSTANTIATE_TEST_SUITE_P(
    RunModes, LatenessTest,
    testing::Values(lateness_case{BMediaNode::B_INCREASE_LATENCY, 1009999, 1},
                    lateness_case{BMediaNode::B_INCREASE_LATENCY, 1010000, 0},
                    lateness_case{BMediaNode::B_DROP_DATA, 1009999, 1},
                    lateness_case{BMediaNode::B_DECREASE_PRECISION, 1000000,
                                  10000},
                    lateness_case{BMediaNode::B_DROP_DATA, 1010001, 0},
                    // Recording and offline never drop a buffer for being late.
                    lateness_case{BMediaNode::B_RECORDING, 0, 0},
                    lateness_case{BMediaNode::B_RECORDING, 1009999, 0},
                    lateness_case{BMediaNode::B_OFFLINE, 0, 0}));

TEST_F(FanOutTest, WithNoOutputConnectedABufferIsOnlyRecycledAfterThePull) {
	Build({});
	ASSERT_EQ(fGraph.SetRunMode(BMediaNode::B_OFFLINE), B_OK);
	ASSERT_EQ(Producer()->ReportDataStatus(B_DATA_AVAILABLE), B_OK);

	StdoutCapture capture;
	buffer_plan plan;
	plan.data = test_pattern(5, 64);
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	ASSERT_TRUE(
	    wait_until([&] { return Producer()->CountAdditionalRequests() >= 1; }));
	Sync();
	EXPECT_EQ(capture.Take(), "");
	EXPECT_EQ(Producer()->CountAdditionalRequests(), 1);
	EXPECT_EQ(fNode->OutputAt(0)->buffer_group, nullptr);
}

TEST_F(FanOutTest, AFailedSendRecyclesTheCopyAndSparesTheOtherOutputs) {
	Build({0, 0});
	// The first consumer goes away while the node still has it connected.
	ASSERT_EQ(fGraph.DropConsumer(0), B_OK);

	StdoutCapture capture;
	buffer_plan plan;
	plan.data = test_pattern(6, 64);
	plan.start_time = far_future();
	ASSERT_EQ(Producer()->Send(plan), B_OK);
	ASSERT_TRUE(Consumer(1)->WaitForReceived(1));
	Sync();
	EXPECT_EQ(capture.Take(), "Invalid buffergroup - allocating new buffers\n"
	                          "Error sending buffer\n"
	                          "Invalid buffergroup - allocating new buffers\n");
	EXPECT_EQ(Consumer(1)->Received()[0].data, plan.data);

	BBufferGroup* orphan = fNode->OutputAt(0)->buffer_group;
	ASSERT_NE(orphan, nullptr);
	int32 count = 0;
	ASSERT_EQ(orphan->CountBuffers(&count), B_OK);
	EXPECT_EQ(orphan->CountFreeBuffers(), count);
}

TEST_F(FanOutTest, AConsumerHoldingEveryBufferStallsTheNodeUntilItRecyclesOne) {
	Build({0});
	Consumer(0)->SetHoldBuffers(true);
	const bigtime_t start = far_future();

	StdoutCapture capture;
	for (int32 i = 0; i < 3; i++) {
		buffer_plan plan;
		plan.data = test_pattern(i, 64);
		plan.start_time = start + i;
		ASSERT_EQ(Producer()->Send(plan), B_OK);
	}
	// The output's group has one buffer: each copy waits for the one before.
	for (size_t received = 1; received <= 3; received++) {
		ASSERT_TRUE(Consumer(0)->WaitForReceived(received));
		ASSERT_EQ(Consumer(0)->CountHeld(), 1);
		Consumer(0)->RecycleHeld();
	}
	Sync();
	EXPECT_EQ(capture.Take(), "Invalid buffergroup - allocating new buffers\n");

	const std::vector<received_buffer> received = Consumer(0)->Received();
	ASSERT_EQ(received.size(), size_t(3));
	for (int32 i = 0; i < 3; i++)
		EXPECT_EQ(received[i].data, test_pattern(i, 64));
}

TEST_F(FanOutTest, ANodeWaitingForABufferCanStillBeReleased) {
	Build({0});
	Consumer(0)->SetHoldBuffers(true);
	for (int32 i = 0; i < 2; i++) {
		buffer_plan plan;
		plan.data = test_pattern(i, 64);
		plan.start_time = far_future();
		ASSERT_EQ(Producer()->Send(plan), B_OK);
	}
	ASSERT_TRUE(Consumer(0)->WaitForReceived(1));
	// The node now waits for the buffer that the consumer keeps.
	BMediaNode* node = fGraph.node;
	fGraph.node = NULL;
	EXPECT_EQ(test_release(node), B_OK);
	Consumer(0)->RecycleHeld();
}

// #pragma mark - real time

// A real-time stream through the roster, as velmor-run streams it: the
// host's tone source, the node, and checksum sinks that play out, each
// holding every buffer until its start time. Everything runs against the
// system time source in B_DECREASE_PRECISION, where a buffer that comes
// too late is dropped.
class RealTimeFanOut : public testing::Test {
protected:
	static constexpr int32 kFramesPerBuffer = 1024;
	static constexpr float kRate = 44100;
	// A loaded machine may now and then hold a thread up past the stream's
	// margins, and a buffer comes late for reasons of its own. What these
	// tests guard against loses most of the buffers.
	static constexpr int64 kHiccups = 2;

	void SetUp() override {
		fHeld = kit_held_buffer_count();
		fGroups = kit_group_count();
		fThreads = kit_thread_count();
	}

	void TearDown() override {
		BMediaRoster* roster = BMediaRoster::Roster();
		for (const media_node& node : fNodes)
			roster->StopNode(node, 0, true);
		for (const connection& link : fLinks)
			test_disconnect(link.output, link.input);
		for (auto node = fNodes.rbegin(); node != fNodes.rend(); ++node)
			roster->ReleaseNode(*node);
		EXPECT_EQ(kit_held_buffer_count(), fHeld);
		EXPECT_EQ(kit_group_count(), fGroups);
		EXPECT_EQ(kit_thread_count(), fThreads);
	}

	// Registers `node` in the real-time run mode; the test owns it from now
	// on, even on failure.
	status_t Add(BMediaNode* node) {
		status_t status = test_register(node);
		if (status != B_OK)
			return status;
		fNodes.push_back(node->Node());
		return BMediaRoster::Roster()->SetRunModeNode(
		    node->Node(), BMediaNode::B_DECREASE_PRECISION);
	}

	status_t Link(const media_node& producer, const media_node& consumer) {
		connection link;
		status_t status =
		    test_connect(producer, consumer, &link.output, &link.input);
		if (status == B_OK)
			fLinks.push_back(link);
		return status;
	}

	// A tone of `frames` frames linked to a Velmor node (fVelmor), both
	// registered; the source's tally into `*tally`.
	status_t BuildTone(int64 frames, std::shared_ptr<SourceTally>* tally) {
		*tally = std::make_shared<SourceTally>(frames);
		fSource =
		    new ToneSource(440, kRate, 2, kFramesPerBuffer, frames, *tally);
		status_t status = Add(fSource);
		if (status != B_OK)
			return status;
		Velmor* velmor = new Velmor(NULL);
		status = Add(velmor);
		if (status != B_OK)
			return status;
		fVelmor = velmor->Node();
		return Link(fSource->Node(), fVelmor);
	}

	// Starts the node and the tone a little ahead of now.
	status_t StartTone() {
		BMediaRoster* roster = BMediaRoster::Roster();
		const bigtime_t start = BTimeSource::System()->Now() + 20000;
		status_t status = roster->StartNode(fVelmor, start);
		return status == B_OK ? roster->StartNode(fSource->Node(), start)
		                      : status;
	}

	// A sink that plays out, reporting `latency`, registered, started and
	// linked to the node's open output.
	status_t Attach(bigtime_t latency, std::shared_ptr<StreamTally> tally) {
		ChecksumSink* sink = new ChecksumSink(int32(fNodes.size()), latency,
		                                      true, std::move(tally));
		status_t status = Add(sink);
		if (status == B_OK)
			status = BMediaRoster::Roster()->StartNode(
			    sink->Node(), BTimeSource::System()->Now());
		if (status == B_OK)
			status = Link(fVelmor, sink->Node());
		return status;
	}

	struct connection {
		media_output output;
		media_input input;
	};

	std::vector<media_node> fNodes;
	std::vector<connection> fLinks;
	media_node fVelmor;
	ToneSource* fSource = NULL;
	int32 fHeld = 0;
	int32 fGroups = 0;
	int32 fThreads = 0;
};

TEST_F(RealTimeFanOut, PlayOutConsumersOfVeryDifferentLatenciesLoseNothing) {
	// Two seconds of tone to a consumer of 5 ms and one of 100 ms. Buffers
	// arrive 100 ms ahead; the fast consumer holds each of its copies all
	// that time.
	std::shared_ptr<SourceTally> sourceTally;
	ASSERT_EQ(BuildTone(int64(kRate) * 2, &sourceTally), B_OK);
	std::vector<std::shared_ptr<StreamTally>> sinks;
	for (bigtime_t latency : {5000, 100000}) {
		sinks.push_back(std::make_shared<StreamTally>());
		ASSERT_EQ(Attach(latency, sinks.back()), B_OK);
	}
	ASSERT_EQ(StartTone(), B_OK);
	ASSERT_TRUE(wait_until([&] { return sourceTally->Finished(); }, 30000000));

	const int64 sent = sourceTally->Buffers();
	const int64 late = sourceTally->LateNotices();
	EXPECT_LE(late, kHiccups);
	for (size_t i = 0; i < sinks.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_TRUE(wait_until([&] {
			return sinks[i]->Buffers() >= sent - late;
		})) << sinks[i]->Buffers()
		    << " of " << sent - late;
		EXPECT_EQ(sinks[i]->Buffers(), sent - late);
		if (late == 0) {
			EXPECT_EQ(sinks[i]->Checksum(), sourceTally->Checksum());
		}
	}
	EXPECT_FALSE(sourceTally->Failed()) << sourceTally->Failure();
}

TEST_F(RealTimeFanOut, ASlowConsumerAttachingMidStreamMakesNoLaterBufferLate) {
	// Four seconds of tone, 23 ms a buffer.
	std::shared_ptr<SourceTally> sourceTally;
	ASSERT_EQ(BuildTone(int64(kRate) * 4, &sourceTally), B_OK);

	// Two consumers of 5 ms, the kind a monitor has.
	std::vector<std::shared_ptr<StreamTally>> fast;
	for (int32 i = 0; i < 2; i++) {
		fast.push_back(std::make_shared<StreamTally>());
		ASSERT_EQ(Attach(5000, fast.back()), B_OK);
	}
	ASSERT_EQ(StartTone(), B_OK);
	ASSERT_TRUE(wait_until([&] { return sourceTally->Buffers() >= 20; }));

	// A consumer of 100 ms, the kind a recorder or a network stream has,
	// comes along. The buffers on their way meanwhile may come too late for
	// it; half a second on, every buffer must be in time again.
	auto slow = std::make_shared<StreamTally>();
	ASSERT_EQ(Attach(100000, slow), B_OK);
	snooze(500000);
	const int64 lateSettled = sourceTally->LateNotices();
	const int64 sentSettled = sourceTally->Buffers();
	const int64 slowSettled = slow->Buffers();
	EXPECT_LE(lateSettled, 10) << "more buffers came late than were on "
	                              "their way when the consumer attached";

	ASSERT_TRUE(wait_until([&] { return sourceTally->Finished(); }, 30000000));
	const int64 sent = sourceTally->Buffers();
	ASSERT_GT(sent, sentSettled);
	EXPECT_LE(sourceTally->LateNotices() - lateSettled, kHiccups)
	    << "buffers came late after the source learned the new latency";

	// Each dropped buffer is lost for every consumer, and nothing else is.
	const int64 late = sourceTally->LateNotices();
	for (size_t i = 0; i < fast.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_TRUE(wait_until([&] {
			return fast[i]->Buffers() >= sent - late;
		})) << fast[i]->Buffers()
		    << " of " << sent - late;
		EXPECT_FALSE(fast[i]->Failed()) << fast[i]->Failure();
	}
	// The slow consumer gets everything sent after it settled, but what
	// came late since.
	const int64 owed = sent - sentSettled - (late - lateSettled);
	EXPECT_TRUE(wait_until([&] {
		return slow->Buffers() - slowSettled >= owed;
	})) << slow->Buffers() - slowSettled
	    << " of " << owed;
	EXPECT_FALSE(sourceTally->Failed()) << sourceTally->Failure();
}

// #pragma mark - direct calls

// A node that is not registered, driven by direct calls.
class DirectFanOut : public testing::Test {
protected:
	void SetUp() override {
		fHeld = kit_held_buffer_count();
		fSink = new TestConsumer("sink");
		ASSERT_EQ(test_register(fSink), B_OK);
		fNode = std::make_unique<Velmor>(nullptr);
		media_input input;
		strcpy(input.name, "direct");
		ASSERT_EQ(fNode->Connected(media_source(fSink->ControlPort(), 9),
		                           InputDestination(), test_raw_audio_format(),
		                           &input),
		          B_OK);
	}

	void TearDown() override {
		fNode.reset();
		test_release(fSink);
		EXPECT_EQ(kit_held_buffer_count(), fHeld);
	}

	media_destination InputDestination() {
		return media_destination(fNode->ControlPort(), 0);
	}

	TestConsumer* fSink = NULL;
	std::unique_ptr<Velmor> fNode;
	int32 fHeld = 0;
};

TEST_F(DirectFanOut, AStopEventFlushesQueuedBuffersAndNothingElse) {
	BTimedEventQueue* queue = fNode->EventQueue();
	const int32 types[] = {
	    BTimedEventQueue::B_HANDLE_BUFFER, BTimedEventQueue::B_TIMER,
	    BTimedEventQueue::B_DATA_STATUS,   BTimedEventQueue::B_HANDLE_BUFFER,
	    BTimedEventQueue::B_SEEK,          BTimedEventQueue::B_USER_EVENT};
	bigtime_t time = 1000000;
	for (int32 type : types)
		ASSERT_EQ(queue->AddEvent(media_timed_event(time += 10, type)), B_OK);

	media_timed_event stop(0, BTimedEventQueue::B_STOP);
	fNode->HandleEvent(&stop, 0, false);

	std::vector<int32> left;
	while (queue->HasEvents()) {
		media_timed_event event;
		ASSERT_EQ(queue->RemoveFirstEvent(&event), B_OK);
		left.push_back(event.type);
	}
	EXPECT_EQ(left, (std::vector<int32>{BTimedEventQueue::B_TIMER,
	                                    BTimedEventQueue::B_DATA_STATUS,
	                                    BTimedEventQueue::B_SEEK,
	                                    BTimedEventQueue::B_USER_EVENT}));
}

TEST_F(DirectFanOut, DataStatusTakesEffectWhenItsEventComesDue) {
	ASSERT_EQ(fNode->EventQueue()->EventCount(), 0);
	fNode->ProducerDataStatus(InputDestination(), B_DATA_AVAILABLE, 777);
	EXPECT_EQ(fNode->DataStatus(), B_PRODUCER_STOPPED);
	ASSERT_EQ(fNode->EventQueue()->EventCount(), 1);

	media_timed_event event;
	ASSERT_EQ(fNode->EventQueue()->RemoveFirstEvent(&event), B_OK);
	EXPECT_EQ(event.type, BTimedEventQueue::B_DATA_STATUS);
	EXPECT_EQ(event.event_time, 777);
	EXPECT_EQ(event.data, B_DATA_AVAILABLE);
	EXPECT_EQ(event.bigdata, 0);
	EXPECT_EQ(event.pointer, nullptr);
	fNode->HandleEvent(&event, 0, false);
	EXPECT_EQ(fNode->DataStatus(), B_DATA_AVAILABLE);

	// Start and unknown events change nothing.
	for (int32 type :
	     {int32(BTimedEventQueue::B_START), int32(BTimedEventQueue::B_TIMER),
	      int32(BTimedEventQueue::B_USER_EVENT)}) {
		media_timed_event other(0, type);
		other.data = B_DATA_NOT_AVAILABLE;
		fNode->HandleEvent(&other, 0, false);
	}
	EXPECT_EQ(fNode->DataStatus(), B_DATA_AVAILABLE);
}

TEST_F(DirectFanOut, DataStatusForAnotherDestinationIsIgnored) {
	for (const media_destination& other :
	     {media_destination(fNode->ControlPort(), 1), media_destination::null,
	      media_destination(fSink->ControlPort(), 0)}) {
		fNode->ProducerDataStatus(other, B_DATA_AVAILABLE, 0);
	}
	EXPECT_EQ(fNode->EventQueue()->EventCount(), 0);
	EXPECT_EQ(fNode->DataStatus(), B_PRODUCER_STOPPED);
}

TEST_F(DirectFanOut, AReservedOutputAlreadyGetsCopiesFromAOneBufferGroup) {
	media_format format = test_raw_audio_format();
	media_source source;
	char name[B_MEDIA_NAME_LENGTH];
	const media_destination sink(fSink->ControlPort(), 0);
	ASSERT_EQ(fNode->PrepareToConnect(media_source(fNode->ControlPort(), 0),
	                                  sink, &format, &source, name),
	          B_OK);

	BBufferGroup group(128, 2);
	BBuffer* buffer = group.RequestBuffer(0, 0);
	ASSERT_NE(buffer, nullptr);
	const std::vector<uint8> data = test_pattern(8, 100);
	memcpy(buffer->Data(), data.data(), data.size());
	media_header* header = buffer->Header();
	header->time_source = fNode->TimeSource()->ID();
	header->destination = 0;
	header->size_used = 100;
	header->start_time = far_future();
	header->type = B_MEDIA_RAW_AUDIO;

	StdoutCapture capture;
	fNode->BufferReceived(buffer);
	EXPECT_EQ(capture.Take(), "Invalid buffergroup - allocating new buffers\n");
	EXPECT_EQ(group.CountFreeBuffers(), 2);

	ASSERT_TRUE(fSink->WaitForReceived(1));
	EXPECT_EQ(fSink->Received()[0].data, data);
	int32 count = 0;
	ASSERT_EQ(fNode->OutputAt(0)->buffer_group->CountBuffers(&count), B_OK);
	EXPECT_EQ(count, 1);
	ASSERT_EQ(test_sync(fSink->Node()), B_OK);
}

TEST_F(DirectFanOut, ANullBufferIsIgnored) {
	StdoutCapture capture;
	fNode->BufferReceived(NULL);
	EXPECT_EQ(capture.Take(), "");
}

} // namespace
