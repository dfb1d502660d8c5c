// The Velmor node at the sizes its flavor promises: as many nodes as the
// flavor's possible_count made through the add-on and registered at once,
// and one node streaming to 64 connected consumers. Both are torn down
// with nothing left behind: no node, port, thread, group or held buffer.
//
// Threads: the test's thread drives the roster; every node runs its hooks
// on its own control thread.
#include <gtest/gtest.h>

#include <vector>

#include "KitStats.h"
#include "MediaAddOn.h"
#include "MediaRoster.h"
#include "TestNodes.h"
#include "Velmor.h"
#include "image.h"

namespace {

// A thread gets its reply port with its first request and keeps it: this
// makes it before anything is counted.
void make_reply_port() {
	TestConsumer* consumer = new TestConsumer("first");
	ASSERT_EQ(test_register(consumer), B_OK);
	ASSERT_EQ(test_sync(consumer->Node()), B_OK);
	ASSERT_EQ(test_release(consumer), B_OK);
}

// What must be back where it was at the end of a test.
struct kit_counts {
	int32 nodes = kit_node_count();
	int32 ports = kit_port_count();
	int32 threads = kit_thread_count();
	int32 groups = kit_group_count();
	int32 held = kit_held_buffer_count();
};

void expect_counts(const kit_counts& before) {
	EXPECT_EQ(kit_node_count(), before.nodes);
	EXPECT_EQ(kit_port_count(), before.ports);
	EXPECT_EQ(kit_thread_count(), before.threads);
	EXPECT_EQ(kit_group_count(), before.groups);
	EXPECT_EQ(kit_held_buffer_count(), before.held);
}

TEST(Scale, AsManyNodesAsTheFlavorAllowsLiveAtOnceAndAllAnswer) {
	BMediaRoster* roster = BMediaRoster::Roster();
	make_reply_port();

	const image_id image = load_add_on(VELMOR_ADDON_PATH);
	ASSERT_GT(image, 0);
	void* entry = NULL;
	ASSERT_EQ(
	    get_image_symbol(image, "make_media_addon", B_SYMBOL_TYPE_TEXT, &entry),
	    B_OK);
	BMediaAddOn* addOn = reinterpret_cast<make_media_addon_func>(entry)(image);
	ASSERT_NE(addOn, nullptr);
	const flavor_info* flavor = NULL;
	ASSERT_EQ(addOn->GetFlavorAt(0, &flavor), B_OK);
	const int32 count = flavor->possible_count;
	ASSERT_EQ(count, 500);

	const kit_counts before;
	std::vector<media_node> nodes;
	for (int32 i = 0; i < count; i++) {
		status_t error = B_ERROR;
		BMediaNode* node = addOn->InstantiateNodeFor(flavor, NULL, &error);
		ASSERT_NE(node, nullptr) << i;
		ASSERT_EQ(roster->RegisterNode(node), B_OK) << i;
		nodes.push_back(node->Node());
	}
	EXPECT_EQ(kit_node_count(), before.nodes + count);
	EXPECT_EQ(kit_thread_count(), before.threads + count);

	// Every one of them answers on its own thread.
	for (const media_node& node : nodes) {
		media_output output;
		int32 outputs = 0;
		ASSERT_EQ(roster->GetAllOutputsFor(node, &output, 1, &outputs), B_OK);
		ASSERT_EQ(outputs, 1);
		EXPECT_EQ(output.source, media_source(node.port, 0));
	}

	for (const media_node& node : nodes)
		ASSERT_EQ(roster->ReleaseNode(node), B_OK);
	expect_counts(before);
	delete addOn;
	EXPECT_EQ(unload_add_on(image), B_OK);
}

TEST(Scale, SixtyFourConsumersEachGetEveryBufferOfAStream) {
	make_reply_port();
	const kit_counts before;
	{
		FanOutGraph graph;
		Velmor* node = new Velmor(NULL);
		ASSERT_EQ(graph.Start(node, new TestProducer("producer", 512, 8)),
		          B_OK);
		const size_t kConsumers = 64;
		for (size_t i = 0; i < kConsumers; i++) {
			ASSERT_EQ(graph.AddConsumer(new TestConsumer("sink", 1000 * i)),
			          B_OK)
			    << i;
		}
		ASSERT_EQ(node->CountOutputs(), int32(kConsumers + 1));

		const int32 kBuffers = 200;
		const bigtime_t start = system_time() + 10000000000LL;
		for (int32 i = 0; i < kBuffers; i++) {
			buffer_plan plan;
			plan.data = test_pattern(i, 512);
			plan.start_time = start + i * 1000;
			ASSERT_EQ(graph.producer->Send(plan), B_OK) << i;
		}
		for (size_t c = 0; c < kConsumers; c++) {
			SCOPED_TRACE(c);
			TestConsumer* consumer = graph.consumers[c];
			ASSERT_TRUE(consumer->WaitForReceived(kBuffers));
			const std::vector<received_buffer> received = consumer->Received();
			ASSERT_EQ(received.size(), size_t(kBuffers));
			for (int32 i = 0; i < kBuffers; i++) {
				EXPECT_EQ(received[i].data, test_pattern(i, 512));
				EXPECT_EQ(received[i].start_time, start + i * 1000);
			}
		}
		graph.TearDown();
	}
	expect_counts(before);
}

} // namespace
