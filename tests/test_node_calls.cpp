// The calls a node makes on the nodes it is connected to, and the roster's
// calls on a node, beyond connecting and streaming: format changes proposed
// and made by a producer and requested by a consumer, preroll, play rate,
// and a node's latency as seen from outside. Each goes through real nodes
// and reaches the peer's hook on the peer's control thread.
//
// Threads: the test's thread makes the calls; every node runs its hooks on
// its own control thread.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MediaRoster.h"
#include "TestNodes.h"
#include "TestSupport.h"
#include "Velmor.h"

namespace {

// A raw-audio format with every field a wildcard but the rate.
media_format audio_at(float rate) {
	media_format format = test_raw_audio_format();
	format.u.raw_audio.frame_rate = rate;
	return format;
}

// What a hook saw of a format change.
struct seen_change {
	media_source source;
	media_destination destination;
	int32 change_tag = 0;
	media_format format;
};

// Whether the calling thread is the looper's control thread.
bool on_control_thread(thread_id control) {
	return find_thread(NULL) == control;
}

// A producer that answers format change requests and play rates as the test
// says, counts prerolls, and lets the test propose and make format changes
// on its output. Hooks on the control thread; the rest on any other.
class ChangingProducer : public TestProducer {
public:
	ChangingProducer()
	    : BMediaNode("changing producer"), TestProducer("changing producer") {}
	~ChangingProducer() override { Quit(); }

	void SetAnswer(status_t answer) {
		std::lock_guard<std::mutex> lock(fRecordLock);
		fAnswer = answer;
	}
	std::vector<seen_change> Requests() {
		std::lock_guard<std::mutex> lock(fRecordLock);
		return fRequests;
	}
	int32 CountPrerolls() {
		std::lock_guard<std::mutex> lock(fRecordLock);
		return fPrerolls;
	}
	std::vector<std::pair<int32, int32>> Rates() {
		std::lock_guard<std::mutex> lock(fRecordLock);
		return fRates;
	}
	bool HooksOnControlThread() {
		std::lock_guard<std::mutex> lock(fRecordLock);
		return fOnControlThread;
	}

	status_t Propose(media_format* format) {
		return ProposeFormatChange(format, Output().destination);
	}
	status_t Change(media_format* format) {
		const media_output output = Output();
		return ChangeFormat(output.source, output.destination, format);
	}
	status_t ChangeFor(const media_destination& destination,
	                   media_format* format) {
		return ChangeFormat(Output().source, destination, format);
	}

	status_t FormatChangeRequested(const media_source& source,
	                               const media_destination& destination,
	                               media_format* ioFormat,
	                               int32* /*deprecated*/) override {
		std::lock_guard<std::mutex> lock(fRecordLock);
		Note();
		seen_change change;
		change.source = source;
		change.destination = destination;
		change.format = *ioFormat;
		fRequests.push_back(change);
		return fAnswer;
	}
	status_t SetPlayRate(int32 numerator, int32 denominator) override {
		std::lock_guard<std::mutex> lock(fRecordLock);
		Note();
		fRates.emplace_back(numerator, denominator);
		return fAnswer;
	}
	void Preroll() override {
		std::lock_guard<std::mutex> lock(fRecordLock);
		Note();
		fPrerolls++;
	}

private:
	// With fRecordLock held.
	void Note() {
		fOnControlThread =
		    fOnControlThread && on_control_thread(ControlThread());
	}

	std::mutex fRecordLock;
	status_t fAnswer = B_OK;
	std::vector<seen_change> fRequests;
	std::vector<std::pair<int32, int32>> fRates;
	int32 fPrerolls = 0;
	bool fOnControlThread = true;
};

// A consumer that answers proposed formats and format changes as the test
// says, narrowing a wildcard channel count to 2 when it accepts, and lets
// the test ask its producer for a format change.
class ChangingConsumer : public TestConsumer {
public:
	ChangingConsumer()
	    : BMediaNode("changing consumer"), TestConsumer("changing consumer") {}
	~ChangingConsumer() override { Quit(); }

	void SetAnswer(status_t answer) {
		std::lock_guard<std::mutex> lock(fRecordLock);
		fAnswer = answer;
	}
	void ClearRecords() {
		std::lock_guard<std::mutex> lock(fRecordLock);
		fProposals.clear();
		fChanges.clear();
	}
	std::vector<media_format> Proposals() {
		std::lock_guard<std::mutex> lock(fRecordLock);
		return fProposals;
	}
	std::vector<seen_change> Changes() {
		std::lock_guard<std::mutex> lock(fRecordLock);
		return fChanges;
	}
	bool HooksOnControlThread() {
		std::lock_guard<std::mutex> lock(fRecordLock);
		return fOnControlThread;
	}

	status_t Request(const media_format& format, int32* changeTag) {
		const media_input input = Input();
		return RequestFormatChange(input.source, input.destination, format,
		                           NULL, changeTag);
	}
	status_t RequestFrom(const media_source& source,
	                     const media_format& format) {
		return RequestFormatChange(source, Input().destination, format, NULL,
		                           NULL);
	}

	status_t AcceptFormat(const media_destination& destination,
	                      media_format* format) override {
		status_t answer;
		{
			std::lock_guard<std::mutex> lock(fRecordLock);
			Note();
			fProposals.push_back(*format);
			answer = fAnswer;
		}
		if (answer != B_OK)
			return answer;
		if (format->u.raw_audio.channel_count == 0)
			format->u.raw_audio.channel_count = 2;
		return TestConsumer::AcceptFormat(destination, format);
	}
	status_t FormatChanged(const media_source& producer,
	                       const media_destination& consumer, int32 changeTag,
	                       const media_format& format) override {
		std::lock_guard<std::mutex> lock(fRecordLock);
		Note();
		seen_change change;
		change.source = producer;
		change.destination = consumer;
		change.change_tag = changeTag;
		change.format = format;
		fChanges.push_back(change);
		return fAnswer;
	}

private:
	void Note() {
		fOnControlThread =
		    fOnControlThread && on_control_thread(ControlThread());
	}

	std::mutex fRecordLock;
	status_t fAnswer = B_OK;
	std::vector<media_format> fProposals;
	std::vector<seen_change> fChanges;
	bool fOnControlThread = true;
};

// A ChangingProducer connected to a ChangingConsumer through the roster.
class ConnectedPair : public testing::Test {
protected:
	void SetUp() override {
		fProducer = new ChangingProducer;
		fConsumer = new ChangingConsumer;
		ASSERT_EQ(test_register(fProducer), B_OK);
		ASSERT_EQ(test_register(fConsumer), B_OK);
		ASSERT_EQ(test_connect(fProducer->Node(), fConsumer->Node(), &fOutput,
		                       &fInput),
		          B_OK);
		fConnected = true;
		fConsumer->ClearRecords();
	}

	void TearDown() override {
		if (fConnected) {
			EXPECT_EQ(test_disconnect(fOutput, fInput), B_OK);
		}
		if (fConsumer != NULL) {
			EXPECT_TRUE(fConsumer->HooksOnControlThread());
			test_release(fConsumer);
		}
		if (fProducer != NULL) {
			EXPECT_TRUE(fProducer->HooksOnControlThread());
			test_release(fProducer);
		}
	}

	ChangingProducer* fProducer = NULL;
	ChangingConsumer* fConsumer = NULL;
	media_output fOutput;
	media_input fInput;
	bool fConnected = false;
};

struct answer_case {
	const char* name;
	status_t answer;
};

const answer_case kAnswers[] = {
    {"the peer agrees", B_OK},
    {"the peer refuses", B_MEDIA_BAD_FORMAT},
};

// #pragma mark - format changes

// A proposal only asks: the consumer's AcceptFormat sees the format and may
// narrow it, and the connection stays as it was.
TEST_F(ConnectedPair, AProposedFormatReachesTheConsumersAcceptFormatOnly) {
	for (const answer_case& c : kAnswers) {
		SCOPED_TRACE(c.name);
		fConsumer->ClearRecords();
		fConsumer->SetAnswer(c.answer);
		media_format format = audio_at(48000);
		EXPECT_EQ(fProducer->Propose(&format), c.answer);
		// Narrowed only when accepted.
		EXPECT_EQ(format.u.raw_audio.channel_count, c.answer == B_OK ? 2u : 0u);
		EXPECT_EQ(format.u.raw_audio.frame_rate, 48000);

		const std::vector<media_format> proposals = fConsumer->Proposals();
		ASSERT_EQ(proposals.size(), size_t(1));
		EXPECT_TRUE(proposals[0] == audio_at(48000));
		EXPECT_TRUE(fConsumer->Changes().empty());
		EXPECT_TRUE(fConsumer->Input().format == fInput.format);
	}
}

// A change the producer makes reaches the consumer's FormatChanged with the
// connection's source and destination and a fresh tag each time, and the
// consumer's answer comes back.
TEST_F(ConnectedPair, AFormatChangeReachesTheConsumersFormatChanged) {
	int32 lastTag = 0;
	for (const answer_case& c : kAnswers) {
		SCOPED_TRACE(c.name);
		fConsumer->ClearRecords();
		fConsumer->SetAnswer(c.answer);
		media_format format = audio_at(96000);
		EXPECT_EQ(fProducer->Change(&format), c.answer);

		const std::vector<seen_change> changes = fConsumer->Changes();
		ASSERT_EQ(changes.size(), size_t(1));
		EXPECT_EQ(changes[0].source, fOutput.source);
		EXPECT_EQ(changes[0].destination, fInput.destination);
		EXPECT_TRUE(changes[0].format == audio_at(96000));
		EXPECT_NE(changes[0].change_tag, 0);
		EXPECT_NE(changes[0].change_tag, lastTag);
		lastTag = changes[0].change_tag;
	}
}

// A consumer asks; the producer's FormatChangeRequested decides, and makes
// the change itself when it agrees.
TEST_F(ConnectedPair,
       AConsumersRequestReachesTheProducersFormatChangeRequested) {
	for (const answer_case& c : kAnswers) {
		SCOPED_TRACE(c.name);
		fProducer->SetAnswer(c.answer);
		const size_t before = fProducer->Requests().size();
		int32 tag = 0;
		EXPECT_EQ(fConsumer->Request(audio_at(22050), &tag), c.answer);
		EXPECT_NE(tag, 0);

		const std::vector<seen_change> requests = fProducer->Requests();
		ASSERT_EQ(requests.size(), before + 1);
		EXPECT_EQ(requests.back().source, fOutput.source);
		EXPECT_EQ(requests.back().destination, fInput.destination);
		EXPECT_TRUE(requests.back().format == audio_at(22050));
	}
}

TEST_F(ConnectedPair, FormatChangesWithoutAPeerAreRefusedWithoutAsking) {
	media_format format = audio_at(44100);
	EXPECT_EQ(fProducer->ChangeFor(media_destination::null, &format),
	          B_MEDIA_BAD_DESTINATION);
	EXPECT_EQ(fConsumer->RequestFrom(media_source::null, format),
	          B_MEDIA_BAD_SOURCE);
	EXPECT_EQ(fProducer->Change(NULL), B_BAD_VALUE);
	EXPECT_EQ(fProducer->Propose(NULL), B_BAD_VALUE);
	EXPECT_TRUE(fConsumer->Changes().empty());
	EXPECT_TRUE(fProducer->Requests().empty());
}

// The Velmor node converts nothing: it takes any format proposed for its
// input, but refuses every change of a connection, on either side, and
// says so for its input.
TEST(FormatChanges, TheVelmorNodeRefusesChangesOnItsInputAndOutputs) {
	FanOutGraph graph;
	Velmor* node = new Velmor(NULL);
	ChangingProducer* producer = new ChangingProducer;
	ASSERT_EQ(graph.Start(node, producer), B_OK);
	ChangingConsumer* consumer = new ChangingConsumer;
	ASSERT_EQ(graph.AddConsumer(consumer), B_OK);

	media_format proposed = audio_at(48000);
	EXPECT_EQ(producer->Propose(&proposed), B_OK);
	EXPECT_TRUE(proposed == audio_at(48000));

	StdoutCapture capture;
	media_format changed = audio_at(48000);
	EXPECT_EQ(producer->Change(&changed), B_ERROR);
	ASSERT_EQ(test_sync(node->Node()), B_OK);
	EXPECT_EQ(capture.Take(), "Format changed\n");

	int32 tag = 0;
	EXPECT_EQ(consumer->Request(audio_at(48000), &tag), B_ERROR);
	EXPECT_TRUE(node->InputFormat() == graph.nodeInput.format);
}

// #pragma mark - preroll and play rate

TEST_F(ConnectedPair, PrerollReachesTheNodesPrerollOnItsControlThread) {
	BMediaRoster* roster = BMediaRoster::Roster();
	EXPECT_EQ(roster->PrerollNode(fProducer->Node()), B_OK);
	EXPECT_EQ(roster->PrerollNode(fProducer->Node()), B_OK);
	EXPECT_EQ(fProducer->CountPrerolls(), 2);
	// The base does nothing, and answers.
	EXPECT_EQ(roster->PrerollNode(fConsumer->Node()), B_OK);
	EXPECT_EQ(roster->PrerollNode(media_node()), B_MEDIA_BAD_NODE);
}

struct rate_case {
	const char* name;
	int32 numerator;
	int32 denominator;
	status_t status;
	bool reaches;
};

TEST_F(ConnectedPair, APlayRateReachesTheProducersSetPlayRate) {
	const rate_case kCases[] = {
	    {"twice as fast", 2, 1, B_OK, true},
	    {"half as fast", 1, 2, B_OK, true},
	    {"no denominator", 1, 0, B_BAD_VALUE, false},
	    {"a negative rate", -1, 2, B_BAD_VALUE, false},
	    {"a zero rate", 0, 1, B_BAD_VALUE, false},
	};
	BMediaRoster* roster = BMediaRoster::Roster();
	std::vector<std::pair<int32, int32>> expected;
	for (const rate_case& c : kCases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(roster->SetProducerRate(fProducer->Node(), c.numerator,
		                                  c.denominator),
		          c.status);
		if (c.reaches)
			expected.emplace_back(c.numerator, c.denominator);
		EXPECT_EQ(fProducer->Rates(), expected);
	}
	fProducer->SetAnswer(B_MEDIA_BAD_FORMAT);
	EXPECT_EQ(roster->SetProducerRate(fProducer->Node(), 3, 2),
	          B_MEDIA_BAD_FORMAT);
	// Only a producer has a play rate.
	EXPECT_EQ(roster->SetProducerRate(fConsumer->Node(), 1, 1),
	          B_MEDIA_BAD_NODE);
}

TEST(PlayRate, TheVelmorNodeKeepsTheBaseAnswer) {
	Velmor* node = new Velmor(NULL);
	ASSERT_EQ(test_register(node), B_OK);
	EXPECT_EQ(BMediaRoster::Roster()->SetProducerRate(node->Node(), 2, 1),
	          B_ERROR);
	test_release(node);
}

// #pragma mark - latency from outside

// What a node's upstream would be told, asked from outside: a consumer that
// produces nothing answers with its input's latency, connected or not.
TEST(LatencyFromOutside, AConsumersLatencyIsWhatItsInputReports) {
	BMediaRoster* roster = BMediaRoster::Roster();
	TestConsumer* consumer = new TestConsumer("sink", 7000);
	ASSERT_EQ(test_register(consumer), B_OK);
	bigtime_t latency = -1;
	EXPECT_EQ(roster->GetLatencyFor(consumer->Node(), &latency), B_OK);
	EXPECT_EQ(latency, 7000);

	TestProducer* producer = new TestProducer("source");
	ASSERT_EQ(test_register(producer), B_OK);
	media_output output;
	media_input input;
	ASSERT_EQ(test_connect(producer->Node(), consumer->Node(), &output, &input),
	          B_OK);
	consumer->SetLatency(9000);
	EXPECT_EQ(roster->GetLatencyFor(consumer->Node(), &latency), B_OK);
	EXPECT_EQ(latency, 9000);

	EXPECT_EQ(roster->GetLatencyFor(consumer->Node(), NULL), B_BAD_VALUE);
	EXPECT_EQ(roster->GetLatencyFor(media_node(), &latency), B_MEDIA_BAD_NODE);

	EXPECT_EQ(test_disconnect(output, input), B_OK);
	test_release(producer);
	test_release(consumer);
}

// A producer answers for itself and everything downstream of it: the Velmor
// node with the slowest of its consumers.
TEST(LatencyFromOutside, ANodeThatAlsoProducesCountsItsConsumers) {
	FanOutGraph graph;
	Velmor* node = new Velmor(NULL);
	ASSERT_EQ(graph.Start(node, new TestProducer("source")), B_OK);
	ASSERT_EQ(graph.AddConsumer(new TestConsumer("fast", 3000)), B_OK);
	ASSERT_EQ(graph.AddConsumer(new TestConsumer("slow", 12000)), B_OK);
	bigtime_t latency = 0;
	ASSERT_EQ(BMediaRoster::Roster()->GetLatencyFor(node->Node(), &latency),
	          B_OK);
	EXPECT_GE(latency, node->EventLatency());
	EXPECT_GE(node->EventLatency(), 12000);
}

} // namespace
