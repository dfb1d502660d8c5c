// The control loop: timed events reach HandleEvent when they fall due (at
// once in offline mode), unknown codes reach HandleMessage, malformed
// messages are refused without stopping the node, and the roster's node
// requests (start, stop, run mode, time source) arrive on the control thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <atomic>
#include <vector>

#include "KitProtocol.h"
#include "KitStats.h"
#include "ManualTimeSource.h"
#include "MediaEventLooper.h"
#include "MediaRoster.h"
#include "TimeSource.h"

namespace {

// Drives a live node through its control port and checks what its control thread did. AddEvent
// writes a message, HandleMessage turns it into a queued timed event, and HandleEvent records it
// when the looper delivers it. WaitForEvents blocks the test thread until enough records exist,
// while Sync waits only until earlier messages have been read. The records and the count of
// unknown messages are shared by both threads under fLock. The fixture registers a fresh node for
// each test and releases it afterwards.
constexpr int32 kAddEvent = 0x74657374; // 'test'

// Crosses the port as raw bytes, so it must stay trivially copyable, without pointers or owning
// members.
struct add_event_message {
	bigtime_t time;
	int32 type;
	int32 data;
};

struct handled_event {
	int32 type;
	int32 data;
	bigtime_t event_time;
	bigtime_t handled_at; // performance time of the node's clock
	bool on_control_thread;
	// The looper's scheduling latency then: how early it may hand an event.
	bigtime_t scheduling_latency;
};

// A looper that records what reaches it.
class RecordingNode : public BMediaEventLooper {
public:
	// BMediaNode is a virtual base, so the most derived class has to construct it, and the name is
	// given here.
	RecordingNode() : BMediaNode("recording node"), BMediaEventLooper() {}
	// Quit has to come in this destructor: afterwards the mutex and the vector are destroyed and
	// the HandleEvent override is gone, so the control thread must no longer use them.
	~RecordingNode() override { Quit(); }

	BMediaAddOn* AddOn(int32*) const override { return nullptr; }

	// Events recorded before the call count too, since the predicate is tested before waiting.
	// After ten seconds it returns whatever there is, so callers must check the size before
	// indexing. The result is a copy, usable without the lock.
	std::vector<handled_event> WaitForEvents(size_t count) {
		std::unique_lock<std::mutex> lock(fLock);
		fChanged.wait_for(lock, std::chrono::seconds(10),
		                  [&] { return fEvents.size() >= count; });
		return fEvents;
	}

	std::vector<handled_event> Events() {
		std::lock_guard<std::mutex> lock(fLock);
		return fEvents;
	}

	int32 UnknownMessages() {
		std::lock_guard<std::mutex> lock(fLock);
		return fUnknown;
	}

protected:
	void HandleEvent(const media_timed_event* event, bigtime_t, bool) override {
		std::lock_guard<std::mutex> lock(fLock);
		fEvents.push_back({event->type, event->data, event->event_time,
		                   TimeSource()->Now(),
		                   find_thread(nullptr) == ControlThread(),
		                   SchedulingLatency()});
		fChanged.notify_all();
	}

	status_t HandleMessage(int32 code, const void* data, size_t size) override {
		// A kAddEvent message of any other size falls through and is counted as unknown. The bytes
		// are copied out because data carries no promise of alignment for the struct.
		if (code == kAddEvent && size == sizeof(add_event_message)) {
			add_event_message message;
			memcpy(&message, data, sizeof(message));
			media_timed_event event(message.time, message.type);
			event.data = message.data;
			EventQueue()->AddEvent(event);
			return B_OK;
		}
		std::lock_guard<std::mutex> lock(fLock);
		fUnknown++;
		return B_ERROR;
	}

private:
	std::mutex fLock;
	std::condition_variable fChanged;
	std::vector<handled_event> fEvents;
	int32 fUnknown = 0;
};

class LooperTest : public testing::Test {
protected:
	void SetUp() override {
		fRoster = BMediaRoster::Roster();
		fNode = new RecordingNode;
		ASSERT_EQ(fRoster->RegisterNode(fNode), B_OK);
	}

	void TearDown() override {
		// A test that releases the node itself sets fNode to null, so that it is not released a
		// second time here.
		if (fNode != nullptr) {
			EXPECT_EQ(fRoster->ReleaseNode(fNode->Node()), B_OK);
		}
		EXPECT_EQ(kit_thread_count(), 0);
	}

	void AddEvent(bigtime_t time, int32 type, int32 data = 0) {
		// A failed ASSERT in this helper returns only from the helper; the calling test runs on.
		add_event_message message{time, type, data};
		ASSERT_EQ(write_port(fNode->ControlPort(), kAddEvent, &message,
		                     sizeof(message)),
		          B_OK);
	}

	// A request answered on the control thread: once it returns, every
	// message sent before it has been handled.
	void Sync() {
		kit::node_ping_request ping{};
		ASSERT_EQ(kit::request(fNode->ControlPort(), kit::kNodePing, ping),
		          B_OK);
	}

	BMediaRoster* fRoster = nullptr;
	RecordingNode* fNode = nullptr;
};

TEST_F(LooperTest, EventsReachHandleEventInTimeOrderOnTheControlThread) {
	ASSERT_EQ(fRoster->SetRunModeNode(fNode->Node(), BMediaNode::B_RECORDING),
	          B_OK);
	const bigtime_t now = BTimeSource::System()->Now();
	AddEvent(now + 30000, BTimedEventQueue::B_USER_EVENT, 3);
	AddEvent(now + 10000, BTimedEventQueue::B_USER_EVENT, 1);
	AddEvent(now + 20000, BTimedEventQueue::B_USER_EVENT, 2);

	auto events = fNode->WaitForEvents(3);
	ASSERT_EQ(events.size(), 3u);
	for (int32 i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(events[i].data, i + 1);
		EXPECT_TRUE(events[i].on_control_thread);
		// Never before it falls due (the looper has no event latency here,
		// only its scheduling latency).
		EXPECT_GE(events[i].handled_at,
		          events[i].event_time - events[i].scheduling_latency);
	}
}

TEST_F(LooperTest, OfflineModeMakesEveryQueuedEventDueAtOnce) {
	ASSERT_EQ(fRoster->SetRunModeNode(fNode->Node(), BMediaNode::B_OFFLINE),
	          B_OK);
	// An hour in microseconds. WaitForEvents gives up after ten seconds, so a looper that honoured
	// these times would fail the test.
	const bigtime_t anHourAway = BTimeSource::System()->Now() + 3600000000LL;
	AddEvent(anHourAway + 1, BTimedEventQueue::B_USER_EVENT, 2);
	AddEvent(anHourAway, BTimedEventQueue::B_USER_EVENT, 1);
	// Each is due the moment it is queued, so they come in the order sent.
	auto events = fNode->WaitForEvents(2);
	ASSERT_EQ(events.size(), 2u);
	EXPECT_EQ(events[0].data, 2);
	EXPECT_EQ(events[1].data, 1);
}

TEST_F(LooperTest, AnEventOnASetClockWaitsUntilTheClockReachesIt) {
	ManualTimeSource clock(0);
	ASSERT_EQ(fRoster->SetTimeSourceFor(fNode->ID(), clock.ID()), B_OK);
	ASSERT_EQ(fRoster->SetRunModeNode(fNode->Node(), BMediaNode::B_RECORDING),
	          B_OK);
	AddEvent(1000000, BTimedEventQueue::B_USER_EVENT, 7);
	// Ensures the event is already queued before the 20 ms pause. Without it, an empty record
	// could merely mean that the message had not been read yet.
	Sync();
	snooze(20000);
	EXPECT_TRUE(fNode->Events().empty());

	clock.SetNow(1000000);
	auto events = fNode->WaitForEvents(1);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].data, 7);
	// Exact equality works because the node reads its time from the set clock, which stays at
	// 1000000 until SetNow is called again.
	EXPECT_EQ(events[0].handled_at, 1000000);
	// The node must not outlive its clock on it.
	ASSERT_EQ(
	    fRoster->SetTimeSourceFor(fNode->ID(), BTimeSource::System()->ID()),
	    B_OK);
}

TEST_F(LooperTest, StartAndStopThroughTheRosterArriveAsEvents) {
	ASSERT_EQ(fRoster->SetRunModeNode(fNode->Node(), BMediaNode::B_RECORDING),
	          B_OK);
	ASSERT_EQ(fRoster->StartNode(fNode->Node(), 0), B_OK);
	// The last argument asks for an immediate stop. Even so, the start requested before it must be
	// delivered first.
	ASSERT_EQ(fRoster->StopNode(fNode->Node(), 0, true), B_OK);
	auto events = fNode->WaitForEvents(2);
	ASSERT_EQ(events.size(), 2u);
	EXPECT_EQ(events[0].type, BTimedEventQueue::B_START);
	EXPECT_EQ(events[1].type, BTimedEventQueue::B_STOP);
}

TEST_F(LooperTest, BadRequestsGetClearErrors) {
	EXPECT_EQ(fRoster->SetRunModeNode(fNode->Node(), BMediaNode::run_mode(0)),
	          B_BAD_VALUE);
	EXPECT_EQ(fRoster->SetRunModeNode(fNode->Node(), BMediaNode::run_mode(6)),
	          B_BAD_VALUE);
	EXPECT_EQ(fRoster->SetTimeSourceFor(fNode->ID(), 999999), B_MEDIA_BAD_NODE);
	EXPECT_EQ(fRoster->SetTimeSourceFor(999999, BTimeSource::System()->ID()),
	          B_MEDIA_BAD_NODE);
	// A looper that is neither consumer nor producer has no inputs or
	// outputs to list, and no latency to report.
	int32 count = -1;
	media_input input;
	EXPECT_EQ(fRoster->GetAllInputsFor(fNode->Node(), &input, 1, &count),
	          B_MEDIA_BAD_NODE);
	bigtime_t latency;
	EXPECT_EQ(fRoster->GetLatencyFor(fNode->Node(), &latency),
	          B_MEDIA_BAD_NODE);
}

TEST_F(LooperTest, MalformedMessagesAreRefusedAndTheNodeGoesOnAnswering) {
	struct malformed {
		const char* what;
		int32 code;
		size_t size;
	};
	// The first two rows miss the expected size by one byte in each direction, so checking only a
	// minimum or only a maximum would let one through.
	const malformed cases[] = {
	    {"run mode request too short", kit::kNodeSetRunMode,
	     sizeof(kit::node_value_request) - 1},
	    {"run mode request too long", kit::kNodeSetRunMode,
	     sizeof(kit::node_value_request) + 1},
	    {"start request without a body", kit::kNodeStart, 0},
	    {"consumer code to a node that consumes nothing",
	     kit::kConsumerBufferReceived, sizeof(kit::buffer_message)},
	    {"producer code to a node that produces nothing",
	     kit::kProducerGetLatency, sizeof(kit::node_ping_request)},
	    {"unknown node code", kit::kNodeLast, 16},
	    {"unknown code", 0x12345678, 3},
	};
	// write_port reads c.size bytes from here, so the array must be at least as large as the
	// largest size in the table.
	char bytes[64] = {};
	for (const malformed& c : cases) {
		SCOPED_TRACE(c.what);
		const int64 refusedBefore = kit_bad_message_count();
		ASSERT_EQ(write_port(fNode->ControlPort(), c.code, bytes, c.size),
		          B_OK);
		// A successful write_port means only that the message was queued. The ping is answered
		// after it has been handled, so the counter is settled when read, and the ping itself must
		// not raise it.
		Sync();
		EXPECT_EQ(kit_bad_message_count(), refusedBefore + 1);
	}
	// The unknown code went to the node's own HandleMessage first.
	EXPECT_EQ(fNode->UnknownMessages(), 1);
	EXPECT_EQ(fRoster->SetRunModeNode(fNode->Node(), BMediaNode::B_OFFLINE),
	          B_OK);
}

TEST_F(LooperTest, ARequestToAPortThatIsGoneFailsAtOnce) {
	// Port and node are copied out first because fNode must not be used after its release.
	port_id port = fNode->ControlPort();
	media_node node = fNode->Node();
	ASSERT_EQ(fRoster->ReleaseNode(node), B_OK);
	fNode = nullptr;
	EXPECT_EQ(fRoster->StartNode(node, 0), B_BAD_PORT_ID);
	EXPECT_EQ(port_count(port), B_BAD_PORT_ID);
}

TEST(LooperLifetime, RegisteringAndReleasingManyNodesLeavesNothingBehind) {
	BMediaRoster* roster = BMediaRoster::Roster();
	// The first request gives this thread its reply port, which stays.
	media_node timeSource;
	ASSERT_EQ(roster->GetSystemTimeSource(&timeSource), B_OK);
	auto* first = new RecordingNode;
	ASSERT_EQ(roster->RegisterNode(first), B_OK);
	ASSERT_EQ(roster->SetRunModeNode(first->Node(), BMediaNode::B_OFFLINE),
	          B_OK);
	ASSERT_EQ(roster->ReleaseNode(first->Node()), B_OK);
	// The baseline is taken after one complete cycle, so whatever is created on first use and kept
	// is not mistaken for a leak.
	const int32 ports = kit_port_count();
	const int32 nodes = kit_node_count();
	for (int32 i = 0; i < 300; i++) {
		auto* node = new RecordingNode;
		ASSERT_EQ(roster->RegisterNode(node), B_OK);
		// The request makes each node's control thread answer once before release, so the cycle
		// covers a running node. One port or node left per cycle would put the final count 300 too
		// high.
		ASSERT_EQ(roster->SetRunModeNode(node->Node(), BMediaNode::B_OFFLINE),
		          B_OK);
		ASSERT_EQ(roster->ReleaseNode(node->Node()), B_OK);
	}
	EXPECT_EQ(kit_thread_count(), 0);
	EXPECT_EQ(kit_port_count(), ports);
	EXPECT_EQ(kit_node_count(), nodes);
}

// A looper whose destructor never calls Quit(): its members go while the
// kit could still run its hooks, unless the kit stops the control thread
// before any destructor runs. Each hook checks that its node still lives.
class CarelessNode : public BMediaEventLooper {
public:
	CarelessNode(std::atomic<int32>* hooksAfterDeath)
	    : BMediaNode("careless node"), BMediaEventLooper(),
	      fHooksAfterDeath(hooksAfterDeath) {}
	~CarelessNode() override { fAlive.store(false); }

	BMediaAddOn* AddOn(int32*) const override { return nullptr; }

protected:
	void HandleEvent(const media_timed_event*, bigtime_t, bool) override {
		Check();
	}
	status_t HandleMessage(int32, const void*, size_t) override {
		Check();
		return B_OK;
	}

private:
	void Check() {
		if (!fAlive.load())
			fHooksAfterDeath->fetch_add(1);
	}

	std::atomic<bool> fAlive{true};
	std::atomic<int32>* fHooksAfterDeath;
};

TEST(LooperLifetime, ReleasingANodeThatNeverQuitsStopsItsThreadBeforeItIsDeleted) {
	BMediaRoster* roster = BMediaRoster::Roster();
	std::atomic<int32> hooksAfterDeath{0};
	for (int32 round = 0; round < 20; round++) {
		auto* node = new CarelessNode(&hooksAfterDeath);
		ASSERT_EQ(roster->RegisterNode(node), B_OK);
		const port_id port = node->ControlPort();
		// Messages keep the control thread busy in the node's hooks while
		// the node is released.
		std::atomic<bool> stop{false};
		std::thread writer([&] {
			while (!stop.load()) {
				if (write_port_etc(port, kAddEvent + 1, nullptr, 0,
				                   B_RELATIVE_TIMEOUT, 1000) == B_BAD_PORT_ID)
					break;
			}
		});
		snooze(2000);
		ASSERT_EQ(roster->ReleaseNode(node->Node()), B_OK);
		stop.store(true);
		writer.join();
	}
	EXPECT_EQ(hooksAfterDeath.load(), 0);
	EXPECT_EQ(kit_thread_count(), 0);
}

} // namespace
