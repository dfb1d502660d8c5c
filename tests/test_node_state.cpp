// The Velmor node's shape: what a fresh node holds, how it enumerates its
// input and outputs, the validity tests built on that, its add-on, and what
// registration and release do. Most tests call the hooks directly on a node
// that is not registered, so no control thread runs beside them.
#include <gtest/gtest.h>

#include <cstring>

#include "KitStats.h"
#include "MediaAddOn.h"
#include "MediaRoster.h"
#include "TestNodes.h"
#include "TestSupport.h"
#include "Velmor.h"

namespace {

// An add-on that makes nothing: only its address matters here.
class NullAddOn : public BMediaAddOn {
public:
	NullAddOn() : BMediaAddOn(0) {}
	// Refuses each request: the error goes out only when the caller gave somewhere to put it, and
	// the result is NULL either way.
	BMediaNode* InstantiateNodeFor(const flavor_info*, BMessage*,
	                               status_t* outError) override {
		if (outError != NULL)
			*outError = B_ERROR;
		return NULL;
	}
};

TEST(NodeState, AFreshNodeHasOneUnconnectedInputAndOneOpenOutput) {
	Velmor node(NULL);
	// Both endpoints below are built from this port with id 0, so the port has to be a real one
	// before they are compared.
	const port_id port = node.ControlPort();
	ASSERT_GT(port, 0);
	EXPECT_STREQ(node.Name(), "Velmor");

	int32 cookie = 0;
	media_input input;
	ASSERT_EQ(node.GetNextInput(&cookie, &input), B_OK);
	EXPECT_EQ(cookie, 1);
	EXPECT_STREQ(input.name, "Velmor Input");
	EXPECT_EQ(input.source, media_source::null);
	EXPECT_EQ(input.destination, media_destination(port, 0));
	EXPECT_EQ(input.format.type, B_MEDIA_UNKNOWN_TYPE);
	// The cookie is the index of the next entry: 0 yields the input and becomes 1, and 1 is
	// already past the end of a one-entry list.
	EXPECT_EQ(node.GetNextInput(&cookie, &input), B_BAD_INDEX);

	cookie = 0;
	media_output output;
	ASSERT_EQ(node.GetNextOutput(&cookie, &output), B_OK);
	EXPECT_EQ(cookie, 1);
	EXPECT_STREQ(output.name, "Velmor Output");
	EXPECT_EQ(output.source, media_source(port, 0));
	EXPECT_EQ(output.destination, media_destination::null);
	EXPECT_EQ(output.format.type, B_MEDIA_UNKNOWN_TYPE);
	EXPECT_EQ(node.GetNextOutput(&cookie, &output), B_BAD_INDEX);
	EXPECT_EQ(cookie, 1);

	// ASSERT rather than EXPECT on the pointer, because the checks after it dereference the
	// record.
	const output_jack* record = node.OutputAt(0);
	ASSERT_NE(record, nullptr);
	EXPECT_EQ(record->buffer, nullptr);
	EXPECT_TRUE(record->enabled);
	EXPECT_EQ(record->buffer_group, nullptr);
	EXPECT_EQ(record->buffer_size, uint32(0));
	EXPECT_EQ(record->latency, 0);
	EXPECT_EQ(node.CountOutputs(), 1);
}

TEST(NodeState, AFreshNodeStartsWithItsDocumentedLatenciesAndStatus) {
	Velmor node(NULL);
	EXPECT_EQ(node.DownstreamLatency(), 0);
	EXPECT_EQ(node.InternalLatency(), 1);
	EXPECT_EQ(node.DataStatus(), B_PRODUCER_STOPPED);
	// The one output already has id 0, so the next id to hand out is 1.
	EXPECT_EQ(node.NextOutputID(), 1);
	EXPECT_EQ(node.InputFormat().type, B_MEDIA_UNKNOWN_TYPE);
	EXPECT_TRUE(node.InputFormat() == media_format());
}

TEST(NodeState, EnumerationRefusesEveryCookieOutsideTheList) {
	Velmor node(NULL);
	// 1 is the first index past the single entry; the negative and extreme values show that the
	// lower bound is checked as well as the upper.
	for (int32 start : {1, 2, -1, 100, INT32_MIN, INT32_MAX}) {
		SCOPED_TRACE(start);
		int32 cookie = start;
		media_output output;
		// A marker that a refused call must leave in place, so a partly filled result would show.
		strcpy(output.name, "untouched");
		EXPECT_EQ(node.GetNextOutput(&cookie, &output), B_BAD_INDEX);
		EXPECT_EQ(cookie, start);
		EXPECT_STREQ(output.name, "untouched");

		// The refused output call left the cookie at its start value, so the input call is tested
		// with the same one.
		media_input input;
		strcpy(input.name, "untouched");
		EXPECT_EQ(node.GetNextInput(&cookie, &input), B_BAD_INDEX);
		EXPECT_EQ(cookie, start);
		EXPECT_STREQ(input.name, "untouched");
	}
}

TEST(NodeState, OnlyTheInputsOwnDestinationIsValid) {
	Velmor node(NULL);
	const port_id port = node.ControlPort();
	// Port and id both have to match: each false row but the last changes just one of them from
	// the valid pair.
	struct {
		media_destination destination;
		bool valid;
	} cases[] = {
	    {media_destination(port, 0), true},
	    {media_destination(port, 1), false},
	    {media_destination(port, -1), false},
	    {media_destination(port + 1, 0), false},
	    {media_destination::null, false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.destination.port << ":" << c.destination.id);
		EXPECT_EQ(node.IsValidDest(c.destination), c.valid);
	}
}

TEST(NodeState, OnlyTheSourcesOfExistingOutputsAreValid) {
	Velmor node(NULL);
	const port_id port = node.ControlPort();
	struct {
		media_source source;
		bool valid;
	} cases[] = {
	    {media_source(port, 0), true},
	    {media_source(port, 1), false},
	    {media_source(port + 1, 0), false},
	    {media_source::null, false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(testing::Message() << c.source.port << ":" << c.source.id);
		EXPECT_EQ(node.IsValidSource(c.source), c.valid);
	}
}

TEST(NodeState, ANodeWithoutAddOnReportsNoneAndLeavesTheIdAlone) {
	Velmor node(NULL);
	// 77 is an arbitrary marker, unlike the 0 that a node with an add-on reports.
	int32 internalID = 77;
	EXPECT_EQ(node.AddOn(&internalID), nullptr);
	EXPECT_EQ(internalID, 77);
}

TEST(NodeState, ANodeReportsTheAddOnThatMadeItWithInternalIdZero) {
	// Declared before the node so that it is destroyed after it; the node never outlives the
	// add-on it was given.
	NullAddOn addOn;
	Velmor node(&addOn);
	int32 internalID = 77;
	EXPECT_EQ(node.AddOn(&internalID), &addOn);
	EXPECT_EQ(internalID, 0);
}

TEST(NodeState, EveryMessageTheKitDoesNotKnowIsRefused) {
	Velmor node(NULL);
	const char data[8] = {};
	for (int32 code : {0, 1, 0x1000, 0x7fffffff}) {
		SCOPED_TRACE(code);
		EXPECT_EQ(node.HandleMessage(code, data, sizeof(data)), B_ERROR);
		// An unknown code is refused with an empty message too, where there is no data to look at.
		EXPECT_EQ(node.HandleMessage(code, NULL, 0), B_ERROR);
	}
}

TEST(NodeState,
     RegistrationStartsTheThreadAndGivesTheEndpointsTheNodeIdentity) {
	// Counts are compared with a starting value, so threads that already exist in the process do
	// not disturb the test.
	const int32 threads = kit_thread_count();
	Velmor* node = new Velmor(NULL);
	ASSERT_EQ(test_register(node), B_OK);
	// The thread counts itself once it runs.
	EXPECT_TRUE(wait_until([&] { return kit_thread_count() == threads + 1; }));

	BMediaRoster* roster = BMediaRoster::Roster();
	media_input input;
	int32 count = 0;
	ASSERT_EQ(roster->GetAllInputsFor(node->Node(), &input, 1, &count), B_OK);
	// The array has room for one entry, and the count is checked before that entry is read.
	ASSERT_EQ(count, 1);
	EXPECT_EQ(input.node.node, node->ID());
	EXPECT_EQ(input.node.port, node->ControlPort());
	// Masked to the two bits of interest, so other kind bits do not matter; comparing with both
	// bits rejects a node that reports only one.
	EXPECT_EQ(input.node.kind & (B_BUFFER_CONSUMER | B_BUFFER_PRODUCER),
	          uint32(B_BUFFER_CONSUMER | B_BUFFER_PRODUCER));

	media_output output;
	ASSERT_EQ(roster->GetAllOutputsFor(node->Node(), &output, 1, &count), B_OK);
	ASSERT_EQ(count, 1);
	EXPECT_EQ(output.node.node, node->ID());
	EXPECT_EQ(output.node.port, node->ControlPort());

	// Releasing the node ends its thread and closes its control port.
	const int32 ports = kit_port_count();
	EXPECT_EQ(test_release(node), B_OK);
	// Checked without waiting, unlike the start: the thread must be gone by the time the release
	// returns.
	EXPECT_EQ(kit_thread_count(), threads);
	EXPECT_EQ(kit_port_count(), ports - 1);
}

TEST(NodeState, ReleasingANodeWithConnectedOutputsFreesTheirGroups) {
	// Both baselines are taken before the graph exists and compared after its block ends, so
	// whatever the graph and its consumers hold has been given back by then.
	const int32 groups = kit_group_count();
	const int32 held = kit_held_buffer_count();
	{
		FanOutGraph graph;
		ASSERT_EQ(graph.Start(new Velmor(NULL), new TestProducer()), B_OK);
		ASSERT_EQ(graph.AddConsumer(new TestConsumer()), B_OK);
		ASSERT_EQ(graph.AddConsumer(new TestConsumer()), B_OK);
		buffer_plan plan;
		plan.data = test_pattern(0, 64);
		// Times are in microseconds, so the buffer starts 60 s ahead and does not come due while
		// the test runs.
		plan.start_time = system_time() + 60000000;
		ASSERT_EQ(graph.producer->Send(plan), B_OK);
		// Waiting for both consumers makes sure that a buffer has passed through each output
		// before the node is released.
		ASSERT_TRUE(graph.consumers[0]->WaitForReceived(1));
		ASSERT_TRUE(graph.consumers[1]->WaitForReceived(1));

		// The node goes first, with both outputs still connected.
		BMediaNode* node = graph.node;
		// Cleared before the release so that the graph, which is destroyed at the end of this
		// block, keeps no pointer to a node that is gone.
		graph.node = NULL;
		EXPECT_EQ(test_release(node), B_OK);
	}
	EXPECT_EQ(kit_group_count(), groups);
	EXPECT_EQ(kit_held_buffer_count(), held);
}

} // namespace
