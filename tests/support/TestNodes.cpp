// Test nodes: a producer that sends the buffers a test describes, and a
// consumer that records what reaches it. Hooks run on each node's control
// thread; the calls for tests on the test's thread. Each node's lock guards
// what both touch.
#include "TestNodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Buffer.h"
#include "KitStats.h"
#include "TimeSource.h"

// Builds a small media graph for a test, feeds it known buffers and records what arrives.
// TestProducer fills a buffer from a plan and sends it to its connected destination or one the
// plan names; TestConsumer copies the header and data into a record, then recycles the buffer or
// holds it until RecycleHeld(). FanOutGraph registers and connects a producer, a node under test
// and its consumers, and releases them in TearDown(). VelmorGraphTest wraps that in a fixture that
// compares the kit's counts of buffers, groups and threads before and after. The stdout capture
// stands apart from the graph.
StdoutCapture::StdoutCapture() : fCapturing(true) {
	fflush(stdout);
	testing::internal::CaptureStdout();
}

StdoutCapture::~StdoutCapture() {
	Take();
}

std::string StdoutCapture::Take() {
	if (!fCapturing)
		return std::string();
	// Cleared first, so that the destructor's call after an explicit Take() returns at once
	// instead of ending a capture that no longer exists.
	fCapturing = false;
	// Text still in the stdio buffer would otherwise be missing from the captured string.
	fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

media_format test_raw_audio_format() {
	media_format format;
	format.type = B_MEDIA_RAW_AUDIO;
	format.u.raw_audio = media_raw_audio_format::wildcard;
	return format;
}

uint8 test_pattern_byte(int32 index, size_t offset) {
	// Unsigned arithmetic, cut to the low 8 bits: index 1 at offset 2 gives 131 + 14 + 1 = 146,
	// and index 2 at offset 0 gives 263, stored as 7. Neighbouring indexes differ at every offset,
	// so a swapped buffer shows; within one buffer the pattern repeats after 256 bytes.
	return static_cast<uint8>(uint32(index) * 131u + uint32(offset) * 7u + 1u);
}

std::vector<uint8> test_pattern(int32 index, size_t size) {
	std::vector<uint8> data(size);
	for (size_t i = 0; i < size; i++)
		data[i] = test_pattern_byte(index, i);
	return data;
}

// #pragma mark - TestProducer

TestProducer::TestProducer(const char* name, size_t bufferSize,
                           int32 bufferCount, media_format format)
    : BMediaNode(name), SimpleProducer(name, format), fConnectionName(name),
      fGroup(new BBufferGroup(bufferSize, bufferCount)), fHandedGroup(NULL),
      fLateCount(0), fAdditionalRequests(0), fLastRequestedAfter(0),
      fPullCount(0), fPullNext(0) {}

TestProducer::~TestProducer() {
	// The control thread has to stop before the members go, since its hooks use the groups and the
	// pull state.
	Quit();
	delete fGroup;
	delete fHandedGroup;
}

void TestProducer::SetConnectionName(const std::string& name) {
	std::lock_guard<std::mutex> lock(fLock);
	fConnectionName = name;
}

status_t TestProducer::Send(const buffer_plan& plan) {
	media_destination destination;
	{
		// The lock covers only the copy. SendTo() can wait seconds for a buffer, and the hooks on
		// the control thread need the same lock meanwhile.
		std::lock_guard<std::mutex> lock(fLock);
		destination = fOutput.destination;
	}
	return SendTo(plan, plan.destination.value_or(destination));
}

status_t TestProducer::SendTo(const buffer_plan& plan,
                              media_destination destination) {
	if (destination == media_destination::null)
		return B_MEDIA_NOT_CONNECTED;
	// Waits up to 10 s for a free buffer. A consumer that holds buffers can use up the group, and
	// then the send fails instead of hanging the test.
	BBuffer* buffer = fGroup->RequestBuffer(0, 10000000);
	if (buffer == NULL)
		return B_TIMED_OUT;

	// Data beyond the buffer's size is cut off: 100 bytes into a buffer of 64 copy 64. The header
	// gets that count too unless the plan sets size_used, which is passed on unchecked so that a
	// test can announce a size that does not match the data.
	const size_t count = std::min(plan.data.size(), buffer->Size());
	if (count > 0)
		memcpy(buffer->Data(), plan.data.data(), count);
	media_header* header = buffer->Header();
	header->type = plan.type;
	header->start_time = plan.start_time;
	header->time_source = plan.time_source.value_or(TimeSource()->ID());
	header->size_used = plan.size_used.value_or(static_cast<uint32>(count));

	// A buffer that was sent belongs to the receiving side. After a failure it is still held here
	// and must go back, or the group would shrink by one with each failed send.
	status_t status = SendBuffer(buffer, destination);
	if (status != B_OK)
		buffer->Recycle();
	return status;
}

status_t TestProducer::ReportDataStatus(int32 status,
                                        bigtime_t atPerformanceTime) {
	media_destination destination;
	{
		std::lock_guard<std::mutex> lock(fLock);
		destination = fOutput.destination;
	}
	return SendDataStatus(status, destination, atPerformanceTime);
}

status_t
TestProducer::StartPullStream(int32 count,
                              std::function<buffer_plan(int32 index)> make) {
	media_destination destination;
	{
		std::lock_guard<std::mutex> lock(fLock);
		destination = fOutput.destination;
		// Set before anything is sent, because the first buffer can bring a request on the control
		// thread right away. fPullNext starts at 1 since index 0 is sent below. With a count of 3,
		// this call sends 0 and two requests send 1 and 2; the second also sends
		// B_PRODUCER_STOPPED. A count of 0 or less ends the pulling, so later requests send
		// nothing.
		fPullCount = count;
		fPullNext = count > 0 ? 1 : 0;
		fPullMake = make;
	}
	if (count <= 0)
		return B_OK;
	status_t status = SendDataStatus(B_DATA_AVAILABLE, destination, 0);
	if (status != B_OK)
		return status;
	status = SendTo(make(0), destination);
	// A stream of one buffer gets no further index from a request, so the stop notice has to go
	// out here.
	if (status == B_OK && count == 1)
		status = SendDataStatus(B_PRODUCER_STOPPED, destination, 0);
	return status;
}

int32 TestProducer::CountPulledSent() {
	std::lock_guard<std::mutex> lock(fLock);
	// An index is counted when it is claimed, before its buffer is sent, so the number can run
	// briefly ahead of the consumer.
	return fPullNext;
}

int32 TestProducer::CountLateNotices() {
	std::lock_guard<std::mutex> lock(fLock);
	return fLateCount;
}

std::vector<late_notice> TestProducer::LateNotices() {
	std::lock_guard<std::mutex> lock(fLock);
	return fLateNotices;
}

int32 TestProducer::CountAdditionalRequests() {
	std::lock_guard<std::mutex> lock(fLock);
	return fAdditionalRequests;
}

media_buffer_id TestProducer::LastRequestedAfter() {
	std::lock_guard<std::mutex> lock(fLock);
	return fLastRequestedAfter;
}

status_t TestProducer::SetBufferGroup(const media_source& forSource,
                                      BBufferGroup* group) {
	std::lock_guard<std::mutex> lock(fLock);
	if (forSource != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	// The node owns the group it is handed and deletes the one before. The comparison keeps a
	// group that is handed over twice from being deleted while it is stored again. SendTo() goes
	// on using fGroup; the handed group is only kept.
	if (group != fHandedGroup)
		delete fHandedGroup;
	fHandedGroup = group;
	return B_OK;
}

void TestProducer::ConnectionName(char* outName) {
	// Deliberately not terminated when the name fills the field.
	memset(outName, 0, B_MEDIA_NAME_LENGTH);
	// Runs with fLock already held by PrepareToConnect(), which is why fConnectionName is read
	// without locking here.
	memcpy(outName, fConnectionName.data(),
	       std::min<size_t>(fConnectionName.size(), B_MEDIA_NAME_LENGTH));
}

void TestProducer::LateNoticeReceived(const media_source&, bigtime_t howMuch,
                                      bigtime_t performanceTime) {
	std::lock_guard<std::mutex> lock(fLock);
	fLateCount++;
	fLateNotices.push_back({howMuch, performanceTime});
}

void TestProducer::AdditionalBufferRequested(const media_source&,
                                             media_buffer_id previousBuffer,
                                             bigtime_t, const media_seek_tag*) {
	std::function<buffer_plan(int32)> make;
	int32 index = -1;
	bool last = false;
	media_destination destination;
	{
		std::lock_guard<std::mutex> lock(fLock);
		fAdditionalRequests++;
		fLastRequestedAfter = previousBuffer;
		// The index is claimed under the lock, so no two requests get the same one. The function
		// is copied out as well, because it is the test's code and may call back into this node,
		// which would deadlock with the lock held.
		if (fPullNext < fPullCount) {
			index = fPullNext++;
			make = fPullMake;
			last = fPullNext == fPullCount;
		}
		destination = fOutput.destination;
	}
	// No pull stream, or its last index is already taken: the request has been counted and needs
	// no answer.
	if (index < 0)
		return;
	SendTo(make(index), destination);
	if (last)
		SendDataStatus(B_PRODUCER_STOPPED, destination, 0);
}

void TestProducer::HandleEvent(const media_timed_event*, bigtime_t, bool) {}

// #pragma mark - TestConsumer

TestConsumer::TestConsumer(const char* name, bigtime_t latency)
    : BMediaNode(name), BBufferConsumer(B_MEDIA_RAW_AUDIO), BMediaEventLooper(),
      fLatency(latency), fHold(false), fKeepData(true), fConnectStatus(B_OK),
      fConnections(0), fDisconnections(0) {
	fInput.node = Node();
	fInput.source = media_source::null;
	fInput.destination = media_destination(ControlPort(), 0);
	fInput.format = test_raw_audio_format();
	strncpy(fInput.name, name, sizeof(fInput.name) - 1);
}

TestConsumer::~TestConsumer() {
	// This order matters: once the control thread has stopped, no further buffer can be added to
	// fHeld, so the recycling below leaves none behind.
	Quit();
	RecycleHeld();
}

void TestConsumer::SetLatency(bigtime_t latency) {
	std::lock_guard<std::mutex> lock(fLock);
	fLatency = latency;
}

void TestConsumer::SetConnectStatus(status_t status) {
	std::lock_guard<std::mutex> lock(fLock);
	fConnectStatus = status;
}

void TestConsumer::SetHoldBuffers(bool hold) {
	std::lock_guard<std::mutex> lock(fLock);
	fHold = hold;
}

void TestConsumer::RecycleHeld() {
	std::vector<BBuffer*> held;
	{
		std::lock_guard<std::mutex> lock(fLock);
		// Taking the whole list under the lock means each held buffer is recycled once, even when
		// two threads call this, and no lock is held during Recycle().
		held.swap(fHeld);
	}
	for (BBuffer* buffer : held)
		buffer->Recycle();
}

int32 TestConsumer::CountHeld() {
	std::lock_guard<std::mutex> lock(fLock);
	return static_cast<int32>(fHeld.size());
}

void TestConsumer::SetKeepData(bool keep) {
	std::lock_guard<std::mutex> lock(fLock);
	fKeepData = keep;
}

size_t TestConsumer::CountReceived() {
	std::lock_guard<std::mutex> lock(fLock);
	return fReceived.size();
}

std::vector<received_buffer> TestConsumer::Received() {
	std::lock_guard<std::mutex> lock(fLock);
	return fReceived;
}

bool TestConsumer::WaitForReceived(size_t count) {
	std::unique_lock<std::mutex> lock(fLock);
	// The predicate is tested before waiting, so buffers that arrived earlier count and a spurious
	// wakeup does no harm. The count runs from the last ClearReceived(); false means 10 s passed
	// without reaching it.
	return fChanged.wait_for(lock, std::chrono::seconds(10),
	                         [&] { return fReceived.size() >= count; });
}

void TestConsumer::ClearReceived() {
	std::lock_guard<std::mutex> lock(fLock);
	// Only the records go. Buffers being held stay in fHeld until RecycleHeld().
	fReceived.clear();
}

media_input TestConsumer::Input() {
	std::lock_guard<std::mutex> lock(fLock);
	return fInput;
}

int32 TestConsumer::CountConnections() {
	std::lock_guard<std::mutex> lock(fLock);
	return fConnections;
}

int32 TestConsumer::CountDisconnections() {
	std::lock_guard<std::mutex> lock(fLock);
	return fDisconnections;
}

status_t TestConsumer::HandOverGroup(BBufferGroup* group) {
	// Works on a copy, so fLock is free during the call below. Without a connection the source in
	// it is media_source::null.
	media_input input = Input();
	return SetOutputBuffersFor(input.source, input.destination, group);
}

status_t TestConsumer::SendLateNotice(bigtime_t howMuch,
                                      bigtime_t performanceTime) {
	media_input input = Input();
	return NotifyLateProducer(input.source, howMuch, performanceTime);
}

BMediaAddOn* TestConsumer::AddOn(int32* /*internalID*/) const {
	return NULL;
}

status_t TestConsumer::AcceptFormat(const media_destination& destination,
                                    media_format*) {
	std::lock_guard<std::mutex> lock(fLock);
	// Any format is accepted unchanged; only the destination is checked.
	return destination == fInput.destination ? B_OK : B_MEDIA_BAD_DESTINATION;
}

status_t TestConsumer::GetNextInput(int32* cookie, media_input* outInput) {
	if (*cookie != 0)
		return B_BAD_INDEX;
	std::lock_guard<std::mutex> lock(fLock);
	*outInput = fInput;
	*cookie = 1;
	return B_OK;
}

void TestConsumer::DisposeInputCookie(int32) {}

void TestConsumer::BufferReceived(BBuffer* buffer) {
	// Everything the test may ask about is copied now, because a recycled buffer can be filled
	// again by its producer at any time.
	received_buffer record;
	const media_header* header = buffer->Header();
	record.type = header->type;
	record.size_used = header->size_used;
	record.time_source = header->time_source;
	record.start_time = header->start_time;
	record.destination = header->destination;
	record.id = buffer->ID();
	record.size = buffer->Size();

	// The decision is taken once, under the lock. Reading fHold again further down could see a
	// change by the test's thread, and the buffer would then be both held and recycled, or
	// neither.
	bool hold;
	{
		std::lock_guard<std::mutex> lock(fLock);
		if (fKeepData) {
			// size_used comes from the sender and may exceed the buffer: with 4096 announced in a
			// buffer of 1024, only 1024 bytes are read.
			const size_t count =
			    std::min<size_t>(header->size_used, buffer->Size());
			const uint8* data = static_cast<const uint8*>(buffer->Data());
			record.data.assign(data, data + count);
		}
		fReceived.push_back(std::move(record));
		hold = fHold;
		if (hold)
			fHeld.push_back(buffer);
	}
	// A waiting test may wake before the recycling below. A held buffer must not be touched from
	// here on, since RecycleHeld() can already have given it back.
	fChanged.notify_all();
	if (!hold)
		buffer->Recycle();
}

void TestConsumer::ProducerDataStatus(const media_destination&, int32,
                                      bigtime_t) {}

status_t TestConsumer::GetLatencyFor(const media_destination& forWhom,
                                     bigtime_t* outLatency,
                                     media_node_id* outTimeSource) {
	std::lock_guard<std::mutex> lock(fLock);
	if (forWhom != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	*outLatency = fLatency;
	*outTimeSource = TimeSource()->ID();
	return B_OK;
}

status_t TestConsumer::Connected(const media_source& producer,
                                 const media_destination& where,
                                 const media_format& withFormat,
                                 media_input* outInput) {
	std::lock_guard<std::mutex> lock(fLock);
	if (where != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	// A refusal set by the test leaves fInput as it was and is not counted, so fConnections holds
	// accepted connections only.
	if (fConnectStatus != B_OK)
		return fConnectStatus;
	fInput.source = producer;
	fInput.format = withFormat;
	// The connection's name arrives in `outInput`. It is copied as raw bytes and then terminated,
	// since TestProducer can supply one that fills the field without a terminator.
	memcpy(fInput.name, outInput->name, sizeof(fInput.name));
	fInput.name[sizeof(fInput.name) - 1] = '\0';
	*outInput = fInput;
	fConnections++;
	return B_OK;
}

void TestConsumer::Disconnected(const media_source&,
                                const media_destination& where) {
	std::lock_guard<std::mutex> lock(fLock);
	if (where != fInput.destination)
		return;
	fInput.source = media_source::null;
	fDisconnections++;
}

status_t TestConsumer::FormatChanged(const media_source&,
                                     const media_destination&, int32,
                                     const media_format&) {
	return B_OK;
}

void TestConsumer::HandleEvent(const media_timed_event*, bigtime_t, bool) {}

// #pragma mark - roster helpers

status_t test_register(BMediaNode* node) {
	// A failed registration gives up the caller's reference, so the pointer must not be used after
	// an error.
	status_t status = BMediaRoster::Roster()->RegisterNode(node);
	if (status != B_OK)
		node->Release();
	return status;
}

status_t test_release(BMediaNode* node) {
	return BMediaRoster::Roster()->ReleaseNode(node->Node());
}

status_t test_connect(const media_node& producer, const media_node& consumer,
                      media_output* outOutput, media_input* outInput) {
	BMediaRoster* roster = BMediaRoster::Roster();
	media_output output;
	int32 count = 0;
	status_t status = roster->GetFreeOutputsFor(producer, &output, 1, &count);
	if (status != B_OK)
		return status;
	// Success with a count of 0 is possible, as when the output is already connected; `output`
	// then holds nothing usable.
	if (count < 1)
		return B_MEDIA_BAD_SOURCE;
	media_input input;
	status = roster->GetFreeInputsFor(consumer, &input, 1, &count);
	if (status != B_OK)
		return status;
	if (count < 1)
		return B_MEDIA_BAD_DESTINATION;
	// The output's own format is the starting point, in a copy that the roster can change during
	// the negotiation.
	media_format format = output.format;
	return roster->Connect(output.source, input.destination, &format, outOutput,
	                       outInput);
}

status_t test_disconnect(const media_output& output, const media_input& input) {
	return BMediaRoster::Roster()->Disconnect(
	    output.node.node, output.source, input.node.node, input.destination);
}

status_t test_sync(const media_node& node) {
	BMediaRoster* roster = BMediaRoster::Roster();
	// A node that is both producer and consumer is asked as a producer. The answer itself is
	// dropped and only the status is returned.
	if ((node.kind & B_BUFFER_PRODUCER) != 0) {
		bigtime_t latency;
		return roster->GetLatencyFor(node, &latency);
	}
	int32 count = 0;
	return roster->GetAllInputsFor(node, NULL, 0, &count);
}

// #pragma mark - FanOutGraph

FanOutGraph::~FanOutGraph() {
	TearDown();
}

status_t FanOutGraph::Start(BMediaNode* fanOutNode,
                            TestProducer* testProducer) {
	status_t status = test_register(fanOutNode);
	if (status != B_OK) {
		// The producer is not registered yet, so it is deleted directly; the node was already
		// released by test_register(). If a later step fails, what has been registered is in the
		// fields and TearDown() releases it.
		delete testProducer;
		return status;
	}
	node = fanOutNode;
	status = test_register(testProducer);
	if (status != B_OK)
		return status;
	producer = testProducer;
	return test_connect(producer->Node(), node->Node(), &producerOutput,
	                    &nodeInput);
}

status_t FanOutGraph::AddConsumer(TestConsumer* consumer) {
	status_t status = test_register(consumer);
	if (status != B_OK)
		return status;
	media_output output;
	media_input input;
	status = test_connect(node->Node(), consumer->Node(), &output, &input);
	// Stored even when the connection failed, because the consumer is registered by now and
	// TearDown() must find it. The three vectors grow and shrink together, so one index fits all
	// of them.
	consumers.push_back(consumer);
	outputs.push_back(output);
	inputs.push_back(input);
	return status;
}

status_t FanOutGraph::RemoveConsumer(size_t index) {
	if (index >= consumers.size())
		return B_BAD_INDEX;
	status_t status = test_disconnect(outputs[index], inputs[index]);
	// NULL marks a consumer that DropConsumer() has released already; only its connection is left
	// to undo. Erasing moves later consumers down: after removing 0, the former 1 is 0.
	if (consumers[index] != NULL)
		test_release(consumers[index]);
	consumers.erase(consumers.begin() + index);
	outputs.erase(outputs.begin() + index);
	inputs.erase(inputs.begin() + index);
	return status;
}

TestConsumer* FanOutGraph::DetachConsumer(size_t index) {
	if (index >= consumers.size())
		return NULL;
	test_disconnect(outputs[index], inputs[index]);
	// The node stays registered and leaves the graph's care, so the caller has to release it.
	TestConsumer* consumer = consumers[index];
	consumers.erase(consumers.begin() + index);
	outputs.erase(outputs.begin() + index);
	inputs.erase(inputs.begin() + index);
	return consumer;
}

status_t FanOutGraph::DropConsumer(size_t index) {
	if (index >= consumers.size() || consumers[index] == NULL)
		return B_BAD_INDEX;
	// Released without disconnecting first, to act out a consumer that goes away. The slot stays,
	// with its output and input, so that a later RemoveConsumer() can still disconnect that end.
	status_t status = test_release(consumers[index]);
	consumers[index] = NULL;
	return status;
}

status_t FanOutGraph::SetRunMode(BMediaNode::run_mode mode) {
	return BMediaRoster::Roster()->SetRunModeNode(node->Node(), mode);
}

status_t FanOutGraph::SetTimeSource(media_node_id timeSource) {
	return BMediaRoster::Roster()->SetTimeSourceFor(node->ID(), timeSource);
}

void FanOutGraph::TearDown() {
	// The inflow is cut first, then consumers go from the back, and the nodes are released last,
	// when nothing is connected through them. The pointers and vectors end up empty, so the
	// destructor may call this again without effect.
	if (producer != NULL && node != NULL)
		test_disconnect(producerOutput, nodeInput);
	while (!consumers.empty())
		RemoveConsumer(consumers.size() - 1);
	if (producer != NULL)
		test_release(producer);
	if (node != NULL)
		test_release(node);
	producer = NULL;
	node = NULL;
}

// #pragma mark - VelmorGraphTest

void VelmorGraphTest::SetUp() {
	// Baselines rather than zeros, since the process may already hold buffers, groups or threads
	// when a test starts.
	fHeld = kit_held_buffer_count();
	fGroups = kit_group_count();
	fThreads = kit_thread_count();
}

void VelmorGraphTest::TearDown() {
	// The graph has to go before the comparison, as its nodes own groups and threads. A test that
	// still holds a buffer or an unreleased node of its own at this point fails here.
	fGraph.TearDown();
	EXPECT_EQ(kit_held_buffer_count(), fHeld);
	EXPECT_EQ(kit_group_count(), fGroups);
	EXPECT_EQ(kit_thread_count(), fThreads);
}

void VelmorGraphTest::BuildGraph(const std::vector<bigtime_t>& latencies,
                                 TestProducer* producer) {
	fNode = new Velmor(NULL);
	// The graph owns both nodes from here on, and fNode is a borrowed pointer. A failed ASSERT_EQ
	// leaves only this function, so the calling test goes on unless it checks for a fatal failure.
	ASSERT_EQ(fGraph.Start(fNode, producer), B_OK);
	// Consumers keep the order of the list: latencies {0, 5000} give two sinks, with 5000 at index
	// 1.
	for (bigtime_t latency : latencies)
		ASSERT_EQ(fGraph.AddConsumer(new TestConsumer("sink", latency)), B_OK);
}
