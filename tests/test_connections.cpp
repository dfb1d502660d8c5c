// Connecting the Velmor node: its input (formats, names, disconnection), its
// outputs (reserving, connecting, renumbering, disconnecting, buffer groups
// handed over by consumers) and the latencies that connections and late
// notices set. Bookkeeping is tested by calling the hooks directly on a node
// that is not registered; whatever needs the control thread goes through
// the roster.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "BufferGroup.h"
#include "KitStats.h"
#include "MediaRoster.h"
#include "TestNodes.h"
#include "TimeSource.h"
#include "Velmor.h"

namespace {

// Fills in just enough to differ from test_raw_audio_format() in its type, so that a test can tell
// which of the two formats an output or the input ended up with. The other fields stay as the
// constructor of media_format leaves them.
media_format raw_video_format() {
	media_format format;
	format.type = B_MEDIA_RAW_VIDEO;
	format.u.raw_video.display_width = 320;
	return format;
}

// A node that is not registered, and a registered consumer whose port the
// node's outputs point at, so that the node's latency queries get answers.
class DirectNode : public testing::Test {
protected:
	// The probe is registered first, because the node's outputs will name its control port. The
	// node is constructed but not registered, so the tests call its hooks on their own thread and
	// see the effect as soon as a call returns.
	void SetUp() override {
		fProbe = new TestConsumer("probe");
		ASSERT_EQ(test_register(fProbe), B_OK);
		fNode = std::make_unique<Velmor>(nullptr);
	}

	void TearDown() override {
		// The node goes before the probe, since its outputs may still be connected to the probe's
		// port when a test ends.
		fNode.reset();
		test_release(fProbe);
	}

	// Builds a source on the node's own port without checking that an output with this id exists.
	// Tests rely on that to name outputs that are not there, such as Source(9).
	media_source Source(int32 id) {
		return media_source(fNode->ControlPort(), id);
	}
	media_destination InputDestination() {
		return media_destination(fNode->ControlPort(), 0);
	}
	// A destination on the probe's port that the probe answers for with an
	// error, so that the node measures no latency for it.
	media_destination Destination(int32 n) {
		// Id 0 is left out because it is the input that a TestConsumer does give a latency for;
		// see SinkDestination(). Destination(0) thus has id 1 and Destination(2) has id 3, and
		// different values of n give destinations that compare as different.
		return media_destination(fProbe->ControlPort(), n + 1);
	}

	// The probe's port stands in for a producer here; nothing is asked of it. Connecting the input
	// has to come before ConnectOutput(), because the node refuses to prepare an output while its
	// input has no source.
	status_t
	ConnectInput(const char* name = "mixer out",
	             const media_format& format = test_raw_audio_format()) {
		media_input input;
		snprintf(input.name, sizeof(input.name), "%s", name);
		return fNode->Connected(media_source(fProbe->ControlPort(), 0),
		                        InputDestination(), format, &input);
	}

	// Reserves and connects the output with source id `id`.
	status_t ConnectOutput(int32 id, const media_destination& destination,
	                       const char* name = "out") {
		// Goes through the same two steps as a real connection: PrepareToConnect() reserves the
		// output and fills in the source, then Connect() completes it with that source. Connect()
		// returns no status, so B_OK from this helper says that the reservation succeeded; tests
		// check the records for the rest. If the reservation is refused, Connect() is not called.
		media_format format = fNode->InputFormat();
		media_source source;
		char reserved[B_MEDIA_NAME_LENGTH];
		status_t status = fNode->PrepareToConnect(Source(id), destination,
		                                          &format, &source, reserved);
		if (status != B_OK)
			return status;
		char connectionName[B_MEDIA_NAME_LENGTH];
		// The name passed on is the caller's, not the one PrepareToConnect() wrote to `reserved`,
		// so a test can tell the connection's name from the input's.
		snprintf(connectionName, sizeof(connectionName), "%s", name);
		fNode->Connect(B_OK, source, destination, format, connectionName);
		return B_OK;
	}

	// The source ids of the records, in list order.
	std::vector<int32> Ids() {
		// The order matters to the callers: a new output is added at the end even when it takes a
		// low id, so a list such as {1, 2, 0} is a normal result.
		std::vector<int32> ids;
		for (int32 i = 0; i < fNode->CountOutputs(); i++)
			ids.push_back(fNode->OutputAt(i)->output.source.id);
		return ids;
	}

	// Looks the record up by id, because the position in the list and the id differ once an output
	// has been disconnected. Returns NULL when no output has the id.
	const output_jack* Record(int32 id) {
		for (int32 i = 0; i < fNode->CountOutputs(); i++) {
			if (fNode->OutputAt(i)->output.source.id == id)
				return fNode->OutputAt(i);
		}
		return NULL;
	}

	TestConsumer* fProbe = NULL;
	std::unique_ptr<Velmor> fNode;
};

// #pragma mark - input

TEST_F(DirectNode,
       ConnectingTheInputNamesItAndTheFirstOutputAfterTheConnection) {
	media_input input;
	strcpy(input.name, "mixer out");
	// Source id 3 is neither the id of the node's input nor that of its first output, so a
	// mixed-up source would show in the comparisons below.
	const media_source producer(fProbe->ControlPort(), 3);
	ASSERT_EQ(fNode->Connected(producer, InputDestination(),
	                           test_raw_audio_format(), &input),
	          B_OK);

	EXPECT_STREQ(input.name, "mixer out");
	EXPECT_EQ(input.source, producer);
	EXPECT_EQ(input.destination, InputDestination());
	EXPECT_TRUE(input.format == test_raw_audio_format());

	EXPECT_STREQ(fNode->Input().name, "mixer out");
	EXPECT_EQ(fNode->Input().source, producer);
	EXPECT_TRUE(fNode->InputFormat() == test_raw_audio_format());
	EXPECT_STREQ(fNode->OutputAt(0)->output.name, "mixer out");
	EXPECT_TRUE(fNode->OutputAt(0)->output.format == test_raw_audio_format());

	// The suggestion is the input's format whatever is asked for: here raw video is requested and
	// raw audio comes back. A NULL result pointer is answered with B_BAD_VALUE.
	media_format suggested;
	EXPECT_EQ(
	    fNode->FormatSuggestionRequested(B_MEDIA_RAW_VIDEO, 7, &suggested),
	    B_OK);
	EXPECT_TRUE(suggested == test_raw_audio_format());
	EXPECT_EQ(fNode->FormatSuggestionRequested(B_MEDIA_RAW_AUDIO, 0, NULL),
	          B_BAD_VALUE);
}

// The node's input is id 0 on its control port. Id 1 on the same port differs in nothing but the
// id, so this shows that the id is compared as well. The names and the unknown format type checked
// below are those of a node that was just constructed.
TEST_F(DirectNode, AConnectionForAnotherDestinationIsRefusedAndChangesNothing) {
	media_input input;
	strcpy(input.name, "elsewhere");
	EXPECT_EQ(fNode->Connected(media_source(fProbe->ControlPort(), 0),
	                           media_destination(fNode->ControlPort(), 1),
	                           test_raw_audio_format(), &input),
	          B_MEDIA_BAD_DESTINATION);
	EXPECT_EQ(fNode->Input().source, media_source::null);
	EXPECT_STREQ(fNode->Input().name, "Velmor Input");
	EXPECT_STREQ(fNode->OutputAt(0)->output.name, "Velmor Output");
	EXPECT_EQ(fNode->InputFormat().type, B_MEDIA_UNKNOWN_TYPE);

	media_format format = test_raw_audio_format();
	EXPECT_EQ(fNode->AcceptFormat(media_destination(fNode->ControlPort(), 1),
	                              &format),
	          B_MEDIA_BAD_DESTINATION);
}

// The formats cover raw audio, raw video, one left as constructed, and an encoded one with its
// user data filled. The comparison is done on the bytes of the whole structure, so a change to a
// field that operator== might pass over would still be noticed.
TEST_F(DirectNode, AcceptFormatTakesAnyFormatExactlyAsProposed) {
	media_format encoded;
	encoded.type = B_MEDIA_ENCODED_AUDIO;
	encoded.user_data_type = 0x1234;
	memset(encoded.user_data, 0xAB, sizeof(encoded.user_data));
	const media_format formats[] = {test_raw_audio_format(), raw_video_format(),
	                                media_format(), encoded};
	for (const media_format& proposed : formats) {
		SCOPED_TRACE(proposed.type);
		media_format format = proposed;
		EXPECT_EQ(fNode->AcceptFormat(InputDestination(), &format), B_OK);
		EXPECT_EQ(memcmp(&format, &proposed, sizeof(format)), 0);
	}
}

TEST_F(DirectNode, OnlyTheFirstOutputTakesALaterInputFormatAndName) {
	ASSERT_EQ(ConnectInput("first", test_raw_audio_format()), B_OK);
	// This connects output 0 and opens output 1, which copies the input format of this moment.
	// Output 0 follows the input later on even though it is connected by then, while output 1
	// keeps both its name and its format.
	ASSERT_EQ(ConnectOutput(0, Destination(0), "out A"), B_OK);
	ASSERT_EQ(fNode->CountOutputs(), 2);

	// A second connection of the input simply replaces it.
	ASSERT_EQ(ConnectInput("second", raw_video_format()), B_OK);
	EXPECT_STREQ(fNode->Input().name, "second");
	EXPECT_STREQ(fNode->OutputAt(0)->output.name, "second");
	EXPECT_TRUE(fNode->OutputAt(0)->output.format == raw_video_format());
	EXPECT_STREQ(fNode->OutputAt(1)->output.name, "out A");
	EXPECT_TRUE(fNode->OutputAt(1)->output.format == test_raw_audio_format());
}

TEST_F(DirectNode, DisconnectingTheInputStopsTheDataButLeavesTheOutputsAlone) {
	ASSERT_EQ(ConnectInput(), B_OK);
	ASSERT_EQ(ConnectOutput(0, Destination(0)), B_OK);
	// The event is handed straight to HandleEvent(), as no control thread runs for this node. It
	// puts the data status at B_DATA_AVAILABLE, so that the change to B_PRODUCER_STOPPED further
	// down can be seen.
	media_timed_event available(0, BTimedEventQueue::B_DATA_STATUS);
	available.data = B_DATA_AVAILABLE;
	fNode->HandleEvent(&available, 0, false);
	ASSERT_EQ(fNode->DataStatus(), B_DATA_AVAILABLE);

	// Another destination: nothing happens.
	fNode->Disconnected(fNode->Input().source,
	                    media_destination(fNode->ControlPort(), 1));
	EXPECT_NE(fNode->Input().source, media_source::null);
	EXPECT_EQ(fNode->DataStatus(), B_DATA_AVAILABLE);

	// The producer argument is not compared.
	fNode->Disconnected(media_source::null, InputDestination());
	EXPECT_EQ(fNode->Input().source, media_source::null);
	EXPECT_EQ(fNode->DataStatus(), B_PRODUCER_STOPPED);
	// Disconnecting clears the source but not the format, which stays readable through both
	// accessors. The connected output keeps its destination too.
	EXPECT_TRUE(fNode->InputFormat() == test_raw_audio_format());
	EXPECT_TRUE(fNode->Input().format == test_raw_audio_format());
	ASSERT_EQ(fNode->CountOutputs(), 2);
	EXPECT_EQ(fNode->OutputAt(0)->output.destination, Destination(0));
}

TEST_F(DirectNode, EveryFormatChangeOnTheInputIsRefusedWithALine) {
	StdoutCapture capture;
	EXPECT_EQ(fNode->FormatChanged(media_source::null, InputDestination(), 1,
	                               test_raw_audio_format()),
	          B_ERROR);
	EXPECT_EQ(capture.Take(), "Format changed\n");
}

// #pragma mark - names

// Connection names come in fields and buffers of 64 bytes that need not be
// terminated; the node keeps at most 63 characters and a terminator.
TEST_F(DirectNode, NamesOfAnyLengthAreCutToSixtyThreeCharactersAndTerminated) {
	// The lengths cover an empty name, a short one, the longest that fits with its terminator
	// (63), one that fills the field and leaves no room for a terminator (64), and one longer than
	// the field (200). For 64 and 200, `kept` is 63 characters long.
	for (size_t length :
	     {size_t(0), size_t(10), size_t(63), size_t(64), size_t(200)}) {
		SCOPED_TRACE(length);
		fNode = std::make_unique<Velmor>(nullptr);
		const std::string name(length, 'n');
		const std::string kept = name.substr(0, 63);

		// The producer's name fills the input's field, unterminated when
		// it is 64 characters or more.
		media_input input;
		memset(input.name, 0, sizeof(input.name));
		// The copy is bounded by the field: of a name of 200 characters 64 are copied, and none of
		// them is a terminator. Shorter names end at the zeros set just before.
		memcpy(input.name, name.data(), std::min(length, sizeof(input.name)));
		ASSERT_EQ(fNode->Connected(media_source(fProbe->ControlPort(), 0),
		                           InputDestination(), test_raw_audio_format(),
		                           &input),
		          B_OK);
		EXPECT_EQ(std::string(fNode->Input().name), kept);
		EXPECT_EQ(std::string(fNode->OutputAt(0)->output.name), kept);
		// Connected() also writes the name back to the caller's structure, where it has to be
		// terminated as well.
		EXPECT_EQ(std::string(input.name), kept);

		// PrepareToConnect writes into a buffer of 64 bytes and no more:
		// an exact allocation lets the address sanitizer catch more.
		std::unique_ptr<char[]> reserved(new char[B_MEDIA_NAME_LENGTH]);
		// The buffer is filled with a character that is not zero, so that a missing terminator
		// cannot be hidden by memory that happened to be clear.
		memset(reserved.get(), '#', B_MEDIA_NAME_LENGTH);
		media_format format = test_raw_audio_format();
		media_source source;
		ASSERT_EQ(fNode->PrepareToConnect(Source(0), Destination(0), &format,
		                                  &source, reserved.get()),
		          B_OK);
		EXPECT_EQ(std::string(reserved.get()), kept);

		// Connect reads at most 64 bytes of the name it is given, which
		// need not be terminated within them.
		const size_t size = std::max<size_t>(length, B_MEDIA_NAME_LENGTH);
		// With a name of 10 characters this is 64 bytes padded with zeros; with 64 it is exactly
		// 64 bytes without a terminator, so reading on in search of one would leave the
		// allocation. With 200 there is no terminator either.
		std::unique_ptr<char[]> connection(new char[size]);
		memset(connection.get(), 0, size);
		memcpy(connection.get(), name.data(), length);
		fNode->Connect(B_OK, source, Destination(0), format, connection.get());
		ASSERT_EQ(fNode->CountOutputs(), 2);
		EXPECT_EQ(std::string(fNode->OutputAt(1)->output.name), kept);
		// The first output still carries the input's name: the name of a connection goes to the
		// output that the connection opens, not to the one it connects.
		EXPECT_EQ(std::string(fNode->OutputAt(0)->output.name), kept);
	}
}

// The same cut as in the test before, but with the names passed from node to node by the roster.
// The second output gets its name from the connection with the consumer, so both ways a name can
// reach an output are covered.
TEST(Names, AConnectionNameOfAnyLengthReachesTheNodeTerminated) {
	for (size_t length : {size_t(64), size_t(200)}) {
		SCOPED_TRACE(length);
		TestProducer* producer = new TestProducer();
		producer->SetConnectionName(std::string(length, 'p'));
		Velmor* node = new Velmor(NULL);
		FanOutGraph graph;
		ASSERT_EQ(graph.Start(node, producer), B_OK);
		ASSERT_EQ(graph.AddConsumer(new TestConsumer()), B_OK);

		const std::string kept(63, 'p');
		EXPECT_EQ(std::string(graph.nodeInput.name), kept);
		media_output outputs[4];
		int32 count = 0;
		ASSERT_EQ(BMediaRoster::Roster()->GetAllOutputsFor(node->Node(),
		                                                   outputs, 4, &count),
		          B_OK);
		ASSERT_EQ(count, 2);
		EXPECT_EQ(std::string(outputs[0].name), kept);
		EXPECT_EQ(std::string(outputs[1].name), kept);
	}
}

// #pragma mark - outputs

TEST_F(DirectNode, AnOutputCannotBePreparedBeforeTheInputHasAProducer) {
	media_format format = test_raw_audio_format();
	media_source source;
	// The buffer starts with a known text to show that a refused call writes no name. The output
	// must not be left reserved either, which its null destination confirms.
	char name[B_MEDIA_NAME_LENGTH] = "untouched";
	EXPECT_EQ(fNode->PrepareToConnect(Source(0), Destination(0), &format,
	                                  &source, name),
	          B_MEDIA_BAD_SOURCE);
	EXPECT_STREQ(name, "untouched");
	EXPECT_EQ(fNode->OutputAt(0)->output.destination, media_destination::null);
}

TEST_F(DirectNode, PrepareToConnectReservesTheOpenOutputOnlyOnce) {
	ASSERT_EQ(ConnectInput(), B_OK);

	// A format of another type than the input's is taken as proposed.
	media_format format = raw_video_format();
	media_source source;
	char name[B_MEDIA_NAME_LENGTH];
	ASSERT_EQ(fNode->PrepareToConnect(Source(0), Destination(0), &format,
	                                  &source, name),
	          B_OK);
	EXPECT_EQ(source, Source(0));
	EXPECT_STREQ(name, "mixer out");
	EXPECT_EQ(fNode->OutputAt(0)->output.destination, Destination(0));
	EXPECT_TRUE(fNode->OutputAt(0)->output.format == raw_video_format());
	EXPECT_TRUE(format == raw_video_format());

	// A reserved output counts as taken before Connect() is called. The second attempt names
	// another destination, so the check after it can tell that the first reservation was not
	// overwritten.
	EXPECT_EQ(fNode->PrepareToConnect(Source(0), Destination(1), &format,
	                                  &source, name),
	          B_MEDIA_ALREADY_CONNECTED);
	EXPECT_EQ(fNode->OutputAt(0)->output.destination, Destination(0));

	EXPECT_EQ(fNode->PrepareToConnect(Source(5), Destination(1), &format,
	                                  &source, name),
	          B_MEDIA_BAD_SOURCE);
	EXPECT_EQ(fNode->PrepareToConnect(media_source::null, Destination(1),
	                                  &format, &source, name),
	          B_MEDIA_BAD_SOURCE);
}

TEST_F(DirectNode, AFailedConnectOpensTheOutputAgainWithTheInputFormat) {
	ASSERT_EQ(ConnectInput(), B_OK);
	// The output is reserved with a format other than the input's. Only so can the test see that
	// the failed connection puts the input's format back instead of leaving the reserved one.
	media_format format = raw_video_format();
	media_source source;
	char name[B_MEDIA_NAME_LENGTH];
	ASSERT_EQ(fNode->PrepareToConnect(Source(0), Destination(0), &format,
	                                  &source, name),
	          B_OK);

	StdoutCapture capture;
	fNode->Connect(B_ERROR, source, Destination(0), format, name);
	EXPECT_EQ(capture.Take(), "Velmor::Connect\n");

	ASSERT_EQ(fNode->CountOutputs(), 1);
	EXPECT_EQ(fNode->OutputAt(0)->output.destination, media_destination::null);
	EXPECT_TRUE(fNode->OutputAt(0)->output.format == test_raw_audio_format());
	// No output was opened, so id 1 is still the next one. The latencies are not those of a made
	// connection either, which gives an internal latency of 50 in the latency tests below.
	EXPECT_EQ(fNode->NextOutputID(), 1);
	EXPECT_EQ(fNode->InternalLatency(), 1);
	EXPECT_EQ(fNode->EventLatency(), 0);

	// Open again: it can be reserved again.
	EXPECT_EQ(fNode->PrepareToConnect(Source(0), Destination(0), &format,
	                                  &source, name),
	          B_OK);
}

// Follows the list through connections and a disconnection. Connecting output 0 opens output 1,
// and connecting 1 opens 2. Disconnecting 0 removes its record and makes 0 the next id, so
// connecting 2 opens an output with id 0 at the end of the list: {1, 2, 0}, with 3 as the next id.
TEST_F(DirectNode, EachConnectionOpensANewOutputNamedAfterTheConnection) {
	ASSERT_EQ(ConnectInput(), B_OK);
	ASSERT_EQ(ConnectOutput(0, Destination(0), "out A"), B_OK);
	ASSERT_EQ(Ids(), (std::vector<int32>{0, 1}));
	EXPECT_EQ(fNode->OutputAt(0)->output.destination, Destination(0));
	EXPECT_STREQ(fNode->OutputAt(0)->output.name, "mixer out");
	EXPECT_EQ(fNode->OutputAt(1)->output.destination, media_destination::null);
	EXPECT_STREQ(fNode->OutputAt(1)->output.name, "out A");
	EXPECT_TRUE(fNode->OutputAt(1)->output.format == test_raw_audio_format());
	EXPECT_EQ(fNode->OutputAt(1)->output.source, Source(1));
	EXPECT_EQ(fNode->NextOutputID(), 2);

	ASSERT_EQ(ConnectOutput(1, Destination(1)), B_OK);
	EXPECT_EQ(Ids(), (std::vector<int32>{0, 1, 2}));
	EXPECT_EQ(fNode->NextOutputID(), 3);

	fNode->Disconnect(Source(0), Destination(0));
	EXPECT_EQ(Ids(), (std::vector<int32>{1, 2}));
	EXPECT_EQ(fNode->NextOutputID(), 0);

	ASSERT_EQ(ConnectOutput(2, Destination(2)), B_OK);
	EXPECT_EQ(Ids(), (std::vector<int32>{1, 2, 0}));
	EXPECT_EQ(fNode->NextOutputID(), 3);
}

// A script of connections ('C': connect the open output) and
// disconnections (a digit: disconnect the output with that id).
struct renumbering_case {
	// For example "CCC21C": three connections give 0, 1, 2, 3 with 3 open. Removing 2 and 1 leaves
	// 0 and 3, with 1 as the lowest free id. The last 'C' connects 3 and opens output 1, so the
	// list is {0, 3, 1} and the next id is 2. In "CCC3" the digit names the open output, which
	// stays.
	const char* script;
	std::vector<int32> ids;
	int32 next;
};

TEST_F(DirectNode, NewOutputsTakeTheLowestFreeId) {
	const renumbering_case cases[] = {
	    {"C", {0, 1}, 2},          {"CCC0", {1, 2, 3}, 0},
	    {"CCC1", {0, 2, 3}, 1},    {"CC0C", {1, 2, 0}, 3},
	    {"CCC01C", {2, 3, 0}, 1},  {"CCC21C", {0, 3, 1}, 2},
	    {"CCC3", {0, 1, 2, 3}, 4},
	};
	for (const renumbering_case& c : cases) {
		SCOPED_TRACE(c.script);
		fNode = std::make_unique<Velmor>(nullptr);
		ASSERT_EQ(ConnectInput(), B_OK);
		// Counts up over the whole script, so that each connection gets a destination of its own
		// and no two records can be confused.
		int32 connections = 0;
		for (const char* op = c.script; *op != '\0'; op++) {
			if (*op == 'C') {
				// The open output is the last in the list, but its id need not be the highest, so
				// the id is read from the record.
				const output_jack* open =
				    fNode->OutputAt(fNode->CountOutputs() - 1);
				ASSERT_EQ(ConnectOutput(open->output.source.id,
				                        Destination(connections++)),
				          B_OK);
			} else {
				const output_jack* record = Record(*op - '0');
				ASSERT_NE(record, nullptr);
				// Disconnect() matches the destination as well as the source, so the current one
				// is read from the record. It is copied because the call may remove the record.
				// For the open output it is null.
				const media_destination where = record->output.destination;
				fNode->Disconnect(Source(*op - '0'), where);
			}
		}
		EXPECT_EQ(Ids(), c.ids);
		EXPECT_EQ(fNode->NextOutputID(), c.next);
		// Exactly one open output, the last one.
		for (int32 i = 0; i < fNode->CountOutputs(); i++) {
			// Compares two truth values: the destination has to be null for the last record and
			// must not be null for the ones before it.
			EXPECT_EQ(fNode->OutputAt(i)->output.destination ==
			              media_destination::null,
			          i == fNode->CountOutputs() - 1);
		}
	}
}

TEST_F(DirectNode, ConnectAndDisconnectNamingNoOutputOnlyPrintTheirLines) {
	ASSERT_EQ(ConnectInput(), B_OK);
	ASSERT_EQ(ConnectOutput(0, Destination(0)), B_OK);
	media_format format = test_raw_audio_format();
	char name[B_MEDIA_NAME_LENGTH] = "x";

	// The capture starts after the connections above, whose own line would otherwise be part of
	// the text compared below.
	StdoutCapture capture;
	fNode->Connect(B_OK, Source(9), Destination(5), format, name);
	fNode->Disconnect(Source(9), Destination(0));
	// The right source, the wrong destination.
	fNode->Disconnect(Source(0), Destination(5));
	EXPECT_EQ(capture.Take(),
	          "Velmor::Connect\nVelmor::Disconnect\nVelmor::Disconnect\n");
	EXPECT_EQ(Ids(), (std::vector<int32>{0, 1}));
	EXPECT_EQ(fNode->NextOutputID(), 2);
}

// The open output has a null destination, so this call matches its record in both source and
// destination. It must stay all the same: a new output is opened only when the open one is
// connected, so without it no further consumer could connect.
TEST_F(DirectNode, DisconnectingTheOpenOutputFromNothingKeepsIt) {
	ASSERT_EQ(ConnectInput(), B_OK);
	ASSERT_EQ(ConnectOutput(0, Destination(0)), B_OK);
	fNode->Disconnect(Source(1), media_destination::null);
	EXPECT_EQ(Ids(), (std::vector<int32>{0, 1}));
	EXPECT_EQ(fNode->OutputAt(1)->output.destination, media_destination::null);
}

TEST_F(DirectNode, EnableOutputRecordsTheRequestedState) {
	fNode->EnableOutput(Source(0), false, NULL);
	EXPECT_FALSE(fNode->OutputAt(0)->enabled);
	// Asks for the opposite of the state that output 0 has at this point. If an unknown id were
	// taken for the first output, the next check would find it enabled.
	fNode->EnableOutput(Source(7), true, NULL);
	EXPECT_FALSE(fNode->OutputAt(0)->enabled);
	fNode->EnableOutput(Source(0), true, NULL);
	EXPECT_TRUE(fNode->OutputAt(0)->enabled);
}

// A proposal for an output that exists is accepted without being compared with the input's format,
// which is still unknown here, and the proposed format comes back unchanged. A request to change
// the format is refused with B_ERROR even for an existing output.
TEST_F(DirectNode, FormatProposalsAreTakenForOutputsThatExistOnly) {
	struct {
		media_source source;
		status_t status;
	} cases[] = {
	    {Source(0), B_OK},
	    {Source(1), B_MEDIA_BAD_SOURCE},
	    {media_source::null, B_MEDIA_BAD_SOURCE},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.source.id);
		media_format format = raw_video_format();
		EXPECT_EQ(fNode->FormatProposal(c.source, &format), c.status);
		EXPECT_TRUE(format == raw_video_format());
	}
	media_format format = raw_video_format();
	EXPECT_EQ(
	    fNode->FormatChangeRequested(Source(0), Destination(0), &format, NULL),
	    B_ERROR);
	EXPECT_TRUE(format == raw_video_format());
}

// #pragma mark - buffer groups handed over

TEST_F(DirectNode, AHandedOverGroupReplacesAndDeletesTheOneBefore) {
	BBufferGroup* first = new BBufferGroup(128, 2);
	BBufferGroup* second = new BBufferGroup(128, 2);
	// The ids are noted while the groups exist. Once the node has deleted a group, its pointer
	// must not be used, but ForID() can still be asked whether the id is known.
	const int32 firstID = first->ID();
	const int32 secondID = second->ID();

	// A refused group is not taken over: it still exists after this call and is handed to output 0
	// next.
	EXPECT_EQ(fNode->SetBufferGroup(Source(3), first), B_MEDIA_BAD_SOURCE);

	StdoutCapture capture;
	EXPECT_EQ(fNode->SetBufferGroup(Source(0), first), B_OK);
	// Handing over the group that the output already holds must change nothing. Deleting the one
	// before, as for any other group, would leave the output with a pointer to a deleted group.
	EXPECT_EQ(fNode->SetBufferGroup(Source(0), first), B_OK);
	EXPECT_EQ(capture.Take(), "");
	EXPECT_EQ(fNode->OutputAt(0)->buffer_group, first);
	EXPECT_EQ(fNode->OutputAt(0)->buffer_size, uint32(0));
	EXPECT_EQ(BBufferGroup::ForID(firstID), first);

	EXPECT_EQ(fNode->SetBufferGroup(Source(0), second), B_OK);
	EXPECT_EQ(fNode->OutputAt(0)->buffer_group, second);
	EXPECT_EQ(BBufferGroup::ForID(firstID), nullptr);

	// NULL takes the group away without putting another in its place; the one held until then is
	// deleted as in any replacement.
	EXPECT_EQ(fNode->SetBufferGroup(Source(0), NULL), B_OK);
	EXPECT_EQ(fNode->OutputAt(0)->buffer_group, nullptr);
	EXPECT_EQ(fNode->OutputAt(0)->buffer_size, uint32(0));
	EXPECT_EQ(BBufferGroup::ForID(secondID), nullptr);
}

TEST_F(DirectNode, AGroupThatAnotherOutputHoldsIsRefused) {
	// The connection is needed to get a second output: a new node has just output 0, and
	// connecting it opens output 1.
	ASSERT_EQ(ConnectInput(), B_OK);
	ASSERT_EQ(ConnectOutput(0, Destination(0)), B_OK);
	BBufferGroup* group = new BBufferGroup(128, 2);
	ASSERT_EQ(fNode->SetBufferGroup(Source(0), group), B_OK);
	// Two owners would delete it twice.
	EXPECT_EQ(fNode->SetBufferGroup(Source(1), group), B_BAD_VALUE);
	EXPECT_EQ(fNode->OutputAt(1)->buffer_group, nullptr);
	EXPECT_EQ(fNode->OutputAt(0)->buffer_group, group);
}

// Takes the handover through a registered consumer: the first group, the same one again, a second
// that replaces it, and then the disconnection. The last step must delete the second group
// together with the record of the output that held it.
TEST(HandedOverGroups, TheNodeOwnsAConsumersGroupUntilTheOutputIsDisconnected) {
	Velmor* node = new Velmor(NULL);
	FanOutGraph graph;
	ASSERT_EQ(graph.Start(node, new TestProducer()), B_OK);
	TestConsumer* consumer = new TestConsumer();
	ASSERT_EQ(graph.AddConsumer(consumer), B_OK);

	BBufferGroup* first = new BBufferGroup(256, 2);
	BBufferGroup* second = new BBufferGroup(256, 2);
	const int32 firstID = first->ID();
	const int32 secondID = second->ID();

	ASSERT_EQ(consumer->HandOverGroup(first), B_OK);
	EXPECT_EQ(node->OutputAt(0)->buffer_group, first);

	StdoutCapture capture;
	EXPECT_EQ(consumer->HandOverGroup(first), B_OK);
	EXPECT_EQ(capture.Take(), "");
	EXPECT_EQ(node->OutputAt(0)->buffer_group, first);
	EXPECT_EQ(BBufferGroup::ForID(firstID), first);

	ASSERT_EQ(consumer->HandOverGroup(second), B_OK);
	EXPECT_EQ(node->OutputAt(0)->buffer_group, second);
	EXPECT_EQ(BBufferGroup::ForID(firstID), nullptr);

	ASSERT_EQ(graph.RemoveConsumer(0), B_OK);
	EXPECT_EQ(BBufferGroup::ForID(secondID), nullptr);
	// What remains is the open output that the connection created, so the node can take another
	// consumer.
	EXPECT_EQ(node->CountOutputs(), 1);
}

// #pragma mark - latency

// Consumers that report chosen latencies, registered so that the node's
// latency queries reach them.
class LatencyTest : public DirectNode {
protected:
	TestConsumer* AddSink(bigtime_t latency) {
		TestConsumer* sink = new TestConsumer("sink", latency);
		// This is an EXPECT because the ASSERT macros return without a value, which a function
		// that returns a pointer does not allow. The sink is added to the list in either case.
		EXPECT_EQ(test_register(sink), B_OK);
		fSinks.push_back(sink);
		return sink;
	}

	void TearDown() override {
		// The base class destroys the node first, while the sinks that its outputs may point at
		// are still registered. The sinks are released after that.
		DirectNode::TearDown();
		for (TestConsumer* sink : fSinks)
			test_release(sink);
	}

	static media_destination SinkDestination(TestConsumer* sink) {
		// Id 0 is the input that the sink answers latency queries for, unlike the ids that
		// Destination() makes.
		return media_destination(sink->ControlPort(), 0);
	}

	std::vector<TestConsumer*> fSinks;
};

TEST_F(LatencyTest, WithOnlyTheOpenOutputThereIsNoDownstreamLatency) {
	fNode->FindMaxLatency();
	EXPECT_EQ(fNode->DownstreamLatency(), 0);
}

TEST_F(LatencyTest, TheSlowestConsumerSetsTheLatencyWhateverTheOrder) {
	// Runs once with the slow consumer on output 0 and once with it on output 1, so that keeping
	// the first or the last latency instead of the largest would fail in one of the rounds. Each
	// round starts with a new node, while the sinks of both rounds stay registered until
	// TearDown().
	for (bool slowFirst : {false, true}) {
		SCOPED_TRACE(slowFirst);
		fNode = std::make_unique<Velmor>(nullptr);
		ASSERT_EQ(ConnectInput(), B_OK);
		TestConsumer* fast = AddSink(3000);
		TestConsumer* slow = AddSink(12000);
		TestConsumer* first = slowFirst ? slow : fast;
		TestConsumer* second = slowFirst ? fast : slow;
		ASSERT_EQ(ConnectOutput(0, SinkDestination(first)), B_OK);
		ASSERT_EQ(ConnectOutput(1, SinkDestination(second)), B_OK);

		EXPECT_EQ(Record(0)->latency, slowFirst ? 12000 : 3000);
		EXPECT_EQ(Record(1)->latency, slowFirst ? 3000 : 12000);
		EXPECT_EQ(fNode->DownstreamLatency(), 12000);
		EXPECT_EQ(fNode->InternalLatency(), 50);
		// The event latency is the largest downstream latency plus the node's own: 12000 + 50 =
		// 12050. The faster consumer adds nothing to it.
		EXPECT_EQ(fNode->EventLatency(), 12050);
		EXPECT_EQ(fNode->BufferDuration(), 5000);

		bigtime_t latency = 0;
		media_node_id timeSource = 0;
		EXPECT_EQ(
		    fNode->GetLatencyFor(InputDestination(), &latency, &timeSource),
		    B_OK);
		EXPECT_EQ(latency, 12050);
		EXPECT_EQ(timeSource, BTimeSource::System()->ID());
		EXPECT_EQ(fNode->GetLatency(&latency), B_OK);
		EXPECT_GE(latency, 12050);

		// The maximum has to be worked out again when an output goes: without the slow consumer it
		// falls to 3000, and without the other one to 0. The id depends on the round, because the
		// slow consumer is on output 0 only when it was connected first.
		fNode->Disconnect(Source(slowFirst ? 0 : 1), SinkDestination(slow));
		EXPECT_EQ(fNode->DownstreamLatency(), 3000);
		EXPECT_EQ(fNode->EventLatency(), 3000 + fNode->InternalLatency());

		fNode->Disconnect(Source(slowFirst ? 1 : 0), SinkDestination(fast));
		EXPECT_EQ(fNode->DownstreamLatency(), 0);
		EXPECT_EQ(fNode->EventLatency(), fNode->InternalLatency());
	}
}

TEST_F(LatencyTest, AConsumerThatGivesNoLatencyCountsAsNone) {
	ASSERT_EQ(ConnectInput(), B_OK);
	ASSERT_EQ(ConnectOutput(0, Destination(0)), B_OK);
	EXPECT_EQ(Record(0)->latency, 0);
	EXPECT_EQ(fNode->DownstreamLatency(), 0);
	EXPECT_EQ(fNode->EventLatency(), 50);
}

TEST_F(LatencyTest, NegativeLatenciesNeverWin) {
	ASSERT_EQ(ConnectInput(), B_OK);
	ASSERT_EQ(ConnectOutput(0, SinkDestination(AddSink(-4000))), B_OK);
	// The record keeps the value as the consumer reported it, but the maximum does not fall below
	// 0. The event latency is therefore 0 + 50 and not -3950.
	EXPECT_EQ(Record(0)->latency, -4000);
	EXPECT_EQ(fNode->DownstreamLatency(), 0);
	EXPECT_EQ(fNode->EventLatency(), 50);
}

TEST_F(LatencyTest, LatencyQueriesForAnotherDestinationAreRefused) {
	// The two variables start with values that the node would not report here, so the checks below
	// show that a refused query leaves them alone.
	bigtime_t latency = 123;
	media_node_id timeSource = 456;
	EXPECT_EQ(fNode->GetLatencyFor(media_destination(fNode->ControlPort(), 1),
	                               &latency, &timeSource),
	          B_MEDIA_BAD_DESTINATION);
	EXPECT_EQ(latency, 123);
	EXPECT_EQ(timeSource, 456);
}

// Late notices reach the node from a consumer, through the roster graph.
struct late_notice_case {
	BMediaNode::run_mode mode;
	// Whether late notices raise the node's own latency in this run mode.
	bool raises;
};

// Lets a failed test print the run mode of its parameter instead of the bytes of the structure.
std::ostream& operator<<(std::ostream& out, const late_notice_case& c) {
	return out << "run mode " << int(c.mode);
}

class LateNoticeTest : public testing::TestWithParam<late_notice_case> {};

TEST_P(LateNoticeTest,
       LateNoticesRaiseTheNodesLatencyOnlyInIncreaseLatencyMode) {
	const late_notice_case& c = GetParam();
	Velmor* node = new Velmor(NULL);
	FanOutGraph graph;
	ASSERT_EQ(graph.Start(node, new TestProducer()), B_OK);
	TestConsumer* consumer = new TestConsumer("sink", 3000);
	ASSERT_EQ(graph.AddConsumer(consumer), B_OK);
	ASSERT_EQ(graph.SetRunMode(c.mode), B_OK);
	ASSERT_EQ(node->EventLatency(), 3050);

	StdoutCapture capture;
	ASSERT_EQ(consumer->SendLateNotice(200, 1000), B_OK);
	ASSERT_EQ(consumer->SendLateNotice(300, 2000), B_OK);
	// Waits until the node has handled both notices, which arrive on its control thread. Without
	// it the output and the latencies could be read too early.
	ASSERT_EQ(test_sync(node->Node()), B_OK);
	EXPECT_EQ(capture.Take(),
	          "Late notice received. Buffer was 200 usecs late\n"
	          "Late notice received. Buffer was 300 usecs late\n");

	// The notices add up: 50 + 200 + 300 = 550, and 3000 + 550 = 3550 for the event latency. In
	// the other modes the lines are printed just the same but both values stay. The downstream
	// latency belongs to the consumers and does not change in any mode.
	EXPECT_EQ(node->InternalLatency(), c.raises ? 550 : 50);
	EXPECT_EQ(node->EventLatency(), c.raises ? 3550 : 3050);
	EXPECT_EQ(node->DownstreamLatency(), 3000);

	// A new connection sets the node's own latency back.
	ASSERT_EQ(graph.AddConsumer(new TestConsumer("sink 2", 1000)), B_OK);
	EXPECT_EQ(node->InternalLatency(), 50);
	// The new consumer needs 1000, less than the 3000 of the first, so the downstream latency is
	// still 3000 and the sum is back at 3050 in every mode.
	EXPECT_EQ(node->EventLatency(), 3050);
}

INSTANTIATE_TEST_SUITE_P(
    RunModes, LateNoticeTest,
    testing::Values(late_notice_case{BMediaNode::B_INCREASE_LATENCY, true},
                    late_notice_case{BMediaNode::B_OFFLINE, false},
                    late_notice_case{BMediaNode::B_DECREASE_PRECISION, false},
                    late_notice_case{BMediaNode::B_DROP_DATA, false},
                    late_notice_case{BMediaNode::B_RECORDING, false}));

// #pragma mark - through the roster

// The source ids of the node's outputs, enumerated through the roster.
std::vector<int32> output_ids(BMediaNode* node,
                              std::vector<media_output>* outputs = NULL) {
	media_output found[16];
	int32 count = 0;
	EXPECT_EQ(BMediaRoster::Roster()->GetAllOutputsFor(node->Node(), found, 16,
	                                                   &count),
	          B_OK);
	std::vector<int32> ids;
	// The loop is bounded by the size of the array as well as by the count, so it cannot run past
	// `found`. The outputs are appended to what the caller's vector already holds, so callers pass
	// an empty one.
	for (int32 i = 0; i < count && i < 16; i++) {
		ids.push_back(found[i].source.id);
		if (outputs != NULL)
			outputs->push_back(found[i]);
	}
	return ids;
}

TEST(RosterConnections,
     ConsumersConnectOneAfterAnotherEachOpeningTheNextOutput) {
	Velmor* node = new Velmor(NULL);
	FanOutGraph graph;
	ASSERT_EQ(graph.Start(node, new TestProducer("tone")), B_OK);
	EXPECT_STREQ(graph.nodeInput.name, "tone");

	for (int32 i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		ASSERT_EQ(graph.AddConsumer(new TestConsumer()), B_OK);
		EXPECT_EQ(graph.outputs[i].source.id, i);
		EXPECT_TRUE(graph.outputs[i].format == test_raw_audio_format());
		std::vector<media_output> outputs;
		std::vector<int32> expected;
		// Consumer i takes output i and opens output i + 1, so the ids run from 0 to i + 1: after
		// the first consumer the list is {0, 1}, after the third {0, 1, 2, 3}.
		for (int32 id = 0; id <= i + 1; id++)
			expected.push_back(id);
		EXPECT_EQ(output_ids(node, &outputs), expected);
		// Only the newest output is free.
		EXPECT_EQ(outputs.back().destination, media_destination::null);
		EXPECT_STREQ(outputs.back().name, "tone");
		EXPECT_TRUE(outputs.back().format == test_raw_audio_format());
	}

	// The first consumer leaves; the next one takes the open output (3),
	// and the output opened after it reuses the freed id 0.
	ASSERT_EQ(graph.RemoveConsumer(0), B_OK);
	EXPECT_EQ(output_ids(node), (std::vector<int32>{1, 2, 3}));
	EXPECT_EQ(node->NextOutputID(), 0);
	ASSERT_EQ(graph.AddConsumer(new TestConsumer()), B_OK);
	EXPECT_EQ(graph.outputs.back().source.id, 3);
	EXPECT_EQ(output_ids(node), (std::vector<int32>{1, 2, 3, 0}));
	EXPECT_EQ(node->NextOutputID(), 4);

	// The argument is a position in the graph, not an output id. Since the first consumer left,
	// positions 0, 1 and 2 hold the consumers on outputs 1, 2 and 3. Removing the middle one frees
	// id 2, which is then the lowest free id.
	ASSERT_EQ(graph.RemoveConsumer(1), B_OK); // the one on output 2
	EXPECT_EQ(output_ids(node), (std::vector<int32>{1, 3, 0}));
	EXPECT_EQ(node->NextOutputID(), 2);
}

// Works without a FanOutGraph, because the node must not be given a producer. Both nodes are
// therefore registered and released by the test itself.
TEST(RosterConnections, NoConsumerCanConnectBeforeTheInputHasAProducer) {
	Velmor* node = new Velmor(NULL);
	ASSERT_EQ(test_register(node), B_OK);
	TestConsumer* consumer = new TestConsumer();
	ASSERT_EQ(test_register(consumer), B_OK);

	media_output output;
	media_input input;
	EXPECT_EQ(test_connect(node->Node(), consumer->Node(), &output, &input),
	          B_MEDIA_BAD_SOURCE);
	EXPECT_EQ(output_ids(node), (std::vector<int32>{0}));
	EXPECT_EQ(consumer->CountConnections(), 0);

	test_release(consumer);
	test_release(node);
}

TEST(RosterConnections, AConsumerThatRefusesLeavesTheOutputOpen) {
	Velmor* node = new Velmor(NULL);
	FanOutGraph graph;
	ASSERT_EQ(graph.Start(node, new TestProducer()), B_OK);
	TestConsumer* refusing = new TestConsumer();
	// The refusal comes from the consumer, so the node has to give up an output that was already
	// reserved. The output must be free again and have the input's format.
	refusing->SetConnectStatus(B_MEDIA_BAD_FORMAT);
	EXPECT_EQ(graph.AddConsumer(refusing), B_MEDIA_BAD_FORMAT);

	std::vector<media_output> outputs;
	EXPECT_EQ(output_ids(node, &outputs), (std::vector<int32>{0}));
	EXPECT_EQ(outputs[0].destination, media_destination::null);
	EXPECT_TRUE(outputs[0].format == test_raw_audio_format());
	EXPECT_EQ(node->InternalLatency(), 1);

	// The output can be connected after all.
	graph.consumers.back()->SetConnectStatus(B_OK);
	media_output output;
	media_input input;
	EXPECT_EQ(test_connect(node->Node(), graph.consumers.back()->Node(),
	                       &output, &input),
	          B_OK);
	// This connection was made without AddConsumer(), so its ends are entered in the graph by
	// hand, in the places that belong to the refused consumer.
	graph.outputs.back() = output;
	graph.inputs.back() = input;
	EXPECT_EQ(output_ids(node), (std::vector<int32>{0, 1}));
}

TEST(RosterConnections, TheLatencyFollowsConsumersAsTheyComeAndGo) {
	Velmor* node = new Velmor(NULL);
	FanOutGraph graph;
	ASSERT_EQ(graph.Start(node, new TestProducer()), B_OK);
	ASSERT_EQ(graph.AddConsumer(new TestConsumer("fast", 3000)), B_OK);
	ASSERT_EQ(graph.AddConsumer(new TestConsumer("slow", 12000)), B_OK);
	EXPECT_EQ(node->DownstreamLatency(), 12000);
	EXPECT_EQ(node->EventLatency(), 12050);

	// What the producer upstream is told.
	bigtime_t latency = 0;
	ASSERT_EQ(BMediaRoster::Roster()->GetLatencyFor(node->Node(), &latency),
	          B_OK);
	EXPECT_GE(latency, 12050);

	ASSERT_EQ(graph.RemoveConsumer(1), B_OK);
	EXPECT_EQ(node->DownstreamLatency(), 3000);
	// The node's own latency is read back here instead of being written as a number; the test is
	// about the part that comes from the consumers.
	EXPECT_EQ(node->EventLatency(), 3000 + node->InternalLatency());
}

// #pragma mark - loops

// A chain producer -> Velmor 0 -> ... -> Velmor n-1, each node's open
// output connected to the next one's input.
class NodeChain {
public:
	// A constructor cannot return a status, so a registration that fails is noted as NULL and
	// reported later by Link(). The NULL keeps its place in the list, so that positions still
	// match the numbers of the nodes.
	explicit NodeChain(int32 count) {
		fProducer = new TestProducer("chain source");
		if (test_register(fProducer) != B_OK)
			fProducer = NULL;
		for (int32 i = 0; i < count; i++) {
			Velmor* node = new Velmor(NULL);
			fNodes.push_back(test_register(node) == B_OK ? node : NULL);
		}
	}

	~NodeChain() {
		// Takes the links apart from the last to the first, and all of them before any node is
		// released. The condition compares before it decrements, so the unsigned index ends after
		// 0 without wrapping round. After a failed Link() the lists hold just the links that were
		// made.
		for (size_t i = fOutputs.size(); i-- > 0;)
			test_disconnect(fOutputs[i], fInputs[i]);
		for (Velmor* node : fNodes) {
			if (node != NULL)
				test_release(node);
		}
		if (fProducer != NULL)
			test_release(fProducer);
	}

	// Connects the links one after another; B_OK or the first failure.
	status_t Link() {
		// Link i leads into node i: link 0 comes from the producer and link 1 from node 0. The two
		// lists are filled together, so one index finds both ends. A failure leaves the earlier
		// links in place for the destructor to disconnect.
		if (fProducer == NULL)
			return B_ERROR;
		media_node upstream = fProducer->Node();
		for (Velmor* node : fNodes) {
			if (node == NULL)
				return B_ERROR;
			media_output output;
			media_input input;
			status_t status =
			    test_connect(upstream, node->Node(), &output, &input);
			if (status != B_OK)
				return status;
			fOutputs.push_back(output);
			fInputs.push_back(input);
			upstream = node->Node();
		}
		return B_OK;
	}

	// Connects the open output of node `from` to the input of node `to`,
	// whatever that input is connected to already.
	status_t ConnectBack(int32 from, int32 to, media_output* outOutput,
	                     media_input* outInput) {
		// The destination is built by hand from the port and id 0, because an input that is
		// already connected would not be found among the free ones. A connection made here is not
		// entered in the lists, so the caller has to disconnect it.
		media_output output;
		int32 count = 0;
		status_t status = BMediaRoster::Roster()->GetFreeOutputsFor(
		    fNodes[from]->Node(), &output, 1, &count);
		if (status != B_OK || count != 1)
			return B_ERROR;
		media_format format = output.format;
		return BMediaRoster::Roster()->Connect(
		    output.source, media_destination(fNodes[to]->ControlPort(), 0),
		    &format, outOutput, outInput);
	}

	Velmor* At(int32 i) { return fNodes[i]; }
	TestProducer* Producer() { return fProducer; }
	// Disconnects link `i` (into node i) and forgets it.
	status_t Unlink(size_t i) {
		// The link is forgotten even if disconnecting it fails, so the destructor does not try it
		// again. Later links move down by one position, so after this call an index no longer
		// equals the number of the node that its link leads into.
		status_t status = test_disconnect(fOutputs[i], fInputs[i]);
		fOutputs.erase(fOutputs.begin() + i);
		fInputs.erase(fInputs.begin() + i);
		return status;
	}

private:
	TestProducer* fProducer = NULL;
	std::vector<Velmor*> fNodes;
	std::vector<media_output> fOutputs;
	std::vector<media_input> fInputs;
};

struct loop_case {
	const char* name;
	int32 chain; // Velmor nodes in the chain
	int32 from;  // whose open output is connected back
	int32 to;    // to whose input
};

// In a chain node 0 feeds node 1 and so on, so a connection from any node back to an earlier one,
// or to itself, closes a loop. In the last case node 1 already feeds node 2, and the loop would
// run through its second output.
const loop_case kLoopCases[] = {
    {"a node to itself", 1, 0, 0},
    {"a node to the one that feeds it", 2, 1, 0},
    {"a node to one two links upstream", 3, 2, 0},
    {"the middle of a chain to its start", 3, 1, 0},
};

// One buffer would circulate along the loop without end, so the roster
// refuses to close it, before any node is asked: both nodes are left as
// they were.
TEST(RosterConnections, AConnectionThatClosesALoopIsRefused) {
	for (const loop_case& c : kLoopCases) {
		SCOPED_TRACE(c.name);
		NodeChain chain(c.chain);
		ASSERT_EQ(chain.Link(), B_OK);
		// Both are copies taken before the attempt, to be compared with the state of the nodes
		// afterwards.
		const media_input before = chain.At(c.to)->Input();
		const int32 outputs = chain.At(c.from)->CountOutputs();

		media_output output;
		media_input input;
		EXPECT_EQ(chain.ConnectBack(c.from, c.to, &output, &input),
		          B_MEDIA_BAD_DESTINATION);
		// Gives the node the chance to handle whatever may have been sent to its control thread,
		// so that a change made there would be seen by the checks below.
		ASSERT_EQ(test_sync(chain.At(c.to)->Node()), B_OK);
		EXPECT_EQ(chain.At(c.to)->Input().source, before.source);
		EXPECT_EQ(chain.At(c.from)->CountOutputs(), outputs);
		EXPECT_EQ(chain.At(c.from)->OutputAt(outputs - 1)->output.destination,
		          media_destination::null);
	}
}

// Makes the refused attempt first, then removes the link from node 0 to node 1 and tries again.
// The answer thus has to follow the connections as they are now and not those of the first
// attempt.
TEST(RosterConnections, OnceTheLoopIsBrokenTheSameConnectionIsMade) {
	NodeChain chain(2);
	ASSERT_EQ(chain.Link(), B_OK);
	media_output output;
	media_input input;
	ASSERT_EQ(chain.ConnectBack(1, 0, &output, &input),
	          B_MEDIA_BAD_DESTINATION);

	// Node 1 now takes its input from a producer of its own, no longer from
	// node 0: 1 -> 0 closes nothing.
	ASSERT_EQ(chain.Unlink(1), B_OK);
	// Node 1 needs a source again before its output can be connected: a node without a producer
	// refuses to prepare an output, and the attempt would then fail for another reason than a
	// loop.
	TestProducer* other = new TestProducer("other source");
	ASSERT_EQ(test_register(other), B_OK);
	media_output otherOutput;
	media_input otherInput;
	ASSERT_EQ(test_connect(other->Node(), chain.At(1)->Node(), &otherOutput,
	                       &otherInput),
	          B_OK);
	ASSERT_EQ(chain.ConnectBack(1, 0, &output, &input), B_OK);
	// Node 0 was still connected to the producer of the chain. The new connection replaces that
	// source, as a second connection of the input does.
	EXPECT_EQ(chain.At(0)->Input().source, output.source);

	// Neither of these connections is known to the chain, so its destructor would not undo them.
	// They are disconnected here, before the extra producer is released and before the chain
	// releases its nodes.
	EXPECT_EQ(test_disconnect(output, input), B_OK);
	EXPECT_EQ(test_disconnect(otherOutput, otherInput), B_OK);
	test_release(other);
}

} // namespace
