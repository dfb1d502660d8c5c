// Nodes for tests that build real graphs through the roster: a producer
// whose every buffer the test chooses, and a consumer that records every
// buffer it receives. Each runs its hooks on its own control thread once it
// is registered; the public calls for the test may be made from any thread
// but a node's own, and take the node's lock where they touch its state.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BufferConsumer.h"
#include "BufferGroup.h"
#include "BufferProducer.h"
#include "MediaDefs.h"
#include "MediaEventLooper.h"
#include "MediaRoster.h"
#include "SimpleProducer.h"
#include "Velmor.h"

// Captures what the process writes on standard output from construction
// until Take(), and stops capturing however the test ends, so that a failed
// assertion does not leave the capture open for the next test.
class StdoutCapture {
public:
	StdoutCapture();
	~StdoutCapture();
	// Flushes standard output and returns what was written since the
	// capture began; the capture ends.
	std::string Take();

private:
	bool fCapturing;
};

// A raw-audio format with every field a wildcard.
media_format test_raw_audio_format();

// The byte at `offset` of the pattern that tests write into buffer number
// `index`: different for every buffer and every offset.
uint8 test_pattern_byte(int32 index, size_t offset);
std::vector<uint8> test_pattern(int32 index, size_t size);

// One buffer as a TestProducer is to send it.
struct buffer_plan {
	// Written into the buffer, cut to the buffer's Size().
	std::vector<uint8> data;
	bigtime_t start_time = 0;
	// The header's time source; unset: the producer's own time source.
	std::optional<media_node_id> time_source;
	// The header's size_used; unset: the number of bytes of `data` written.
	// May claim more than the buffer holds.
	std::optional<uint32> size_used;
	media_type type = B_MEDIA_RAW_AUDIO;
	// Where to send it; unset: the connected destination.
	std::optional<media_destination> destination;
};

struct late_notice {
	bigtime_t how_much;
	bigtime_t performance_time;
};

// A producer with one output, sending buffers of its own group.
class TestProducer : public SimpleProducer {
public:
	explicit TestProducer(const char* name = "TestProducer",
	                      size_t bufferSize = 256, int32 bufferCount = 4,
	                      media_format format = test_raw_audio_format());
	~TestProducer() override;

	// The name that PrepareToConnect gives the connection. Up to 64 bytes are
	// written, unterminated when the name has 64 or more.
	void SetConnectionName(const std::string& name);

	// Takes a buffer of the producer's group (waiting up to 10 s for one),
	// fills it as `plan` says and sends it. The send's status, B_TIMED_OUT
	// when no buffer came, B_MEDIA_NOT_CONNECTED without a destination.
	status_t Send(const buffer_plan& plan);
	// Reports the data status to the connected consumer.
	status_t ReportDataStatus(int32 status, bigtime_t atPerformanceTime = 0);

	// Offline pull: reports B_DATA_AVAILABLE, sends make(0), and then sends
	// make(i) for i = 1 .. count - 1 each time the consumer asks for an
	// additional buffer. After the last it reports B_PRODUCER_STOPPED.
	status_t StartPullStream(int32 count,
	                         std::function<buffer_plan(int32 index)> make);
	int32 CountPulledSent();

	int32 CountLateNotices();
	std::vector<late_notice> LateNotices();
	int32 CountAdditionalRequests();
	// The buffer id and start time of the last additional-buffer request.
	media_buffer_id LastRequestedAfter();

	BBufferGroup* Group() { return fGroup; }

	// Hooks, on the control thread; none blocks, except that an additional
	// buffer request in a pull stream may wait for a free buffer.
	status_t SetBufferGroup(const media_source& forSource,
	                        BBufferGroup* group) override;
	void LateNoticeReceived(const media_source& what, bigtime_t howMuch,
	                        bigtime_t performanceTime) override;
	void AdditionalBufferRequested(const media_source& source,
	                               media_buffer_id previousBuffer,
	                               bigtime_t previousTime,
	                               const media_seek_tag* previousTag) override;
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent = false) override;

protected:
	// Up to 64 bytes of the name SetConnectionName gave, unterminated when
	// the name fills the field.
	void ConnectionName(char* outName) override;

private:
	status_t SendTo(const buffer_plan& plan, media_destination destination);

	std::string fConnectionName;
	BBufferGroup* fGroup;
	BBufferGroup* fHandedGroup;
	int32 fLateCount;
	std::vector<late_notice> fLateNotices;
	int32 fAdditionalRequests;
	media_buffer_id fLastRequestedAfter;
	int32 fPullCount;
	int32 fPullNext;
	std::function<buffer_plan(int32)> fPullMake;
};

// What a TestConsumer saw of one buffer.
struct received_buffer {
	std::vector<uint8> data; // size_used bytes, at most Size()
	media_type type;
	uint32 size_used;
	media_node_id time_source;
	bigtime_t start_time;
	int32 destination;
	media_buffer_id id;
	size_t size;
};

// A consumer with one input. It recycles every buffer at once unless told
// to hold them.
class TestConsumer : public BBufferConsumer, public BMediaEventLooper {
public:
	explicit TestConsumer(const char* name = "TestConsumer",
	                      bigtime_t latency = 0);
	~TestConsumer() override;

	// The latency GetLatencyFor reports.
	void SetLatency(bigtime_t latency);
	// What Connected answers (B_OK unless set): a consumer that refuses.
	void SetConnectStatus(status_t status);
	// Whether received buffers are kept instead of recycled.
	void SetHoldBuffers(bool hold);
	// Recycles every buffer held so far.
	void RecycleHeld();
	int32 CountHeld();
	// Whether the data of each buffer is kept (the header always is).
	void SetKeepData(bool keep);

	size_t CountReceived();
	std::vector<received_buffer> Received();
	// Waits (at most 10 s) until `count` buffers have arrived.
	bool WaitForReceived(size_t count);
	void ClearReceived();

	// The input as it is now: source null while unconnected.
	media_input Input();
	int32 CountConnections();
	int32 CountDisconnections();
	// Hands `group` to the producer this input is connected to; the
	// producer owns it from then on. The producer's status.
	status_t HandOverGroup(BBufferGroup* group);
	// Tells the producer this input is connected to that a buffer came
	// `howMuch` µs late.
	status_t SendLateNotice(bigtime_t howMuch, bigtime_t performanceTime = 0);

	BMediaAddOn* AddOn(int32* internalID) const override;

	// Hooks, on the control thread; none blocks.
	status_t AcceptFormat(const media_destination& destination,
	                      media_format* format) override;
	status_t GetNextInput(int32* cookie, media_input* outInput) override;
	void DisposeInputCookie(int32 cookie) override;
	void BufferReceived(BBuffer* buffer) override;
	void ProducerDataStatus(const media_destination& forWhom, int32 status,
	                        bigtime_t atPerformanceTime) override;
	status_t GetLatencyFor(const media_destination& forWhom,
	                       bigtime_t* outLatency,
	                       media_node_id* outTimeSource) override;
	status_t Connected(const media_source& producer,
	                   const media_destination& where,
	                   const media_format& withFormat,
	                   media_input* outInput) override;
	void Disconnected(const media_source& producer,
	                  const media_destination& where) override;
	status_t FormatChanged(const media_source& producer,
	                       const media_destination& consumer, int32 changeTag,
	                       const media_format& format) override;
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent = false) override;

private:
	std::mutex fLock;
	std::condition_variable fChanged;
	media_input fInput;
	bigtime_t fLatency;
	bool fHold;
	bool fKeepData;
	std::vector<BBuffer*> fHeld;
	std::vector<received_buffer> fReceived;
	status_t fConnectStatus;
	int32 fConnections;
	int32 fDisconnections;
};

// Roster helpers. Each returns the roster's status.

// Registers the node; on failure the node is deleted.
status_t test_register(BMediaNode* node);
// Releases a registered node (which deletes it).
status_t test_release(BMediaNode* node);
// Connects the first free output of `producer` to the first free input of
// `consumer`, filling `outOutput` and `outInput` on success.
status_t test_connect(const media_node& producer, const media_node& consumer,
                      media_output* outOutput, media_input* outInput);
status_t test_disconnect(const media_output& output, const media_input& input);
// Returns once the node's control thread has handled every message queued
// before this call (a request that it answers).
status_t test_sync(const media_node& node);

// producer -> node -> consumers, built through the roster from nodes the
// graph owns. Any thread but the nodes' own.
class FanOutGraph {
public:
	FanOutGraph() = default;
	~FanOutGraph();

	// Registers `node` and `producer` and connects the producer to the
	// node's input. The graph owns both from now on, even on failure.
	status_t Start(BMediaNode* node, TestProducer* producer);
	// Registers `consumer` and connects the node's open output to it. The
	// graph owns the consumer from now on, even on failure.
	status_t AddConsumer(TestConsumer* consumer);
	// Disconnects consumer `index` from the node and releases it.
	status_t RemoveConsumer(size_t index);
	// Disconnects consumer `index` and hands it back to the caller, still
	// registered: every buffer sent to it has arrived by then.
	TestConsumer* DetachConsumer(size_t index);
	// Releases consumer `index` while the node still thinks it connected,
	// as if the consumer had gone away.
	status_t DropConsumer(size_t index);
	status_t SetRunMode(BMediaNode::run_mode mode);
	status_t SetTimeSource(media_node_id timeSource);
	// Disconnects everything and releases every node; idempotent.
	void TearDown();

	BMediaNode* node = NULL;
	TestProducer* producer = NULL;
	media_output producerOutput;
	media_input nodeInput;
	// Parallel: each consumer and the connection to it. A dropped consumer
	// stays as NULL.
	std::vector<TestConsumer*> consumers;
	std::vector<media_output> outputs;
	std::vector<media_input> inputs;
};

// A test on a graph producer -> Velmor -> test consumers. It ends by tearing
// the graph down and checking that every buffer went back to its group,
// every group made during the test is gone and every thread ended.
class VelmorGraphTest : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;

	// producer -> a new Velmor -> one TestConsumer per latency.
	void BuildGraph(const std::vector<bigtime_t>& latencies,
	                TestProducer* producer);

	FanOutGraph fGraph;
	Velmor* fNode = NULL;
	int32 fHeld = 0;
	int32 fGroups = 0;
	int32 fThreads = 0;
};
