// The add-on as a host sees it: the built library loaded through
// load_add_on, its entry found by name, its one flavor described exactly,
// and nodes made, registered and released without leaving anything behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "KitStats.h"
#include "MediaAddOn.h"
#include "MediaNode.h"
#include "MediaRoster.h"
#include "TestNodes.h"
#include "image.h"

namespace {

// Loads the built add-on library afresh for each fixture test, asks its entry function for the
// add-on object, and checks that object through the calls a host would make. Nodes come from
// MakeNode, which also registers them with the roster; the tests release them before the fixture
// deletes the add-on and unloads the library. The last test needs no loaded image: it reads the
// library's symbol table with an outside tool.
class AddonTest : public testing::Test {
protected:
	void SetUp() override {
		fImage = load_add_on(VELMOR_ADDON_PATH);
		ASSERT_GT(fImage, 0);
		void* entry = NULL;
		ASSERT_EQ(get_image_symbol(fImage, "make_media_addon",
		                           B_SYMBOL_TYPE_TEXT, &entry),
		          B_OK);
		ASSERT_NE(entry, nullptr);
		fAddOn = reinterpret_cast<make_media_addon_func>(entry)(fImage);
		ASSERT_NE(fAddOn, nullptr);
	}

	// Runs even when an assertion in SetUp failed, so either member may still hold its initial
	// value. The add-on goes first, because its destructor is code inside the image that is about
	// to be unloaded.
	void TearDown() override {
		delete fAddOn;
		if (fImage > 0) {
			EXPECT_EQ(unload_add_on(fImage), B_OK);
		}
	}

	// Makes a node through the add-on and registers it.
	BMediaNode* MakeNode() {
		// Starts as a failure, so the check below passes only if the call really writes B_OK.
		status_t error = B_ERROR;
		BMediaNode* node = fAddOn->InstantiateNodeFor(NULL, NULL, &error);
		EXPECT_EQ(error, B_OK);
		if (node == NULL)
			return NULL;
		EXPECT_EQ(BMediaRoster::Roster()->RegisterNode(node), B_OK);
		return node;
	}

	// Not positive, so TearDown skips the unload when nothing was loaded.
	image_id fImage = -1;
	BMediaAddOn* fAddOn = NULL;
};

TEST_F(AddonTest, PublishesOneFlavorExactlyAsDescribed) {
	// A marker: on success InitCheck must leave the caller's pointer alone.
	const char* failure = "untouched";
	EXPECT_EQ(fAddOn->InitCheck(&failure), B_OK);
	EXPECT_STREQ(failure, "untouched");
	EXPECT_EQ(fAddOn->CountFlavors(), 1);

	const flavor_info* info = NULL;
	ASSERT_EQ(fAddOn->GetFlavorAt(0, &info), B_OK);
	ASSERT_NE(info, nullptr);
	EXPECT_STREQ(info->name, "Velmor");
	EXPECT_STREQ(info->info, "Velmor AddOn\n");
	// The literal pins the number a host sees, 1 + 2 + 8 = 0x0B; the next check ties the same
	// number to the named kinds.
	EXPECT_EQ(info->kinds, uint64(0x0B));
	EXPECT_EQ(info->kinds,
	          uint64(B_BUFFER_PRODUCER | B_BUFFER_CONSUMER | B_CONTROLLABLE));
	EXPECT_EQ(info->flavor_flags, uint32(0x200000));
	EXPECT_EQ(info->internal_id, 0);
	EXPECT_EQ(info->possible_count, 500);
	EXPECT_EQ(info->in_format_count, 1);
	EXPECT_EQ(info->in_format_flags, uint32(0));
	EXPECT_EQ(info->out_format_count, 1);
	EXPECT_EQ(info->out_format_flags, uint32(0));
	ASSERT_NE(info->in_formats, nullptr);
	// Compares pointers, not contents: one format object serves both input and output.
	EXPECT_EQ(info->in_formats, info->out_formats);

	media_format expected;
	expected.type = B_MEDIA_RAW_AUDIO;
	expected.u.raw_audio = media_raw_audio_format::wildcard;
	EXPECT_TRUE(*info->in_formats == expected);
	// A comparison by bytes covers the whole struct, whatever operator== looks at.
	EXPECT_EQ(memcmp(info->in_formats, &expected, sizeof(expected)), 0);

	// The description stays where it is for the add-on's life.
	const flavor_info* again = NULL;
	ASSERT_EQ(fAddOn->GetFlavorAt(0, &again), B_OK);
	EXPECT_EQ(again, info);
}

TEST_F(AddonTest, AnyFlavorIndexButZeroIsAnErrorAndWritesNothing) {
	// 1 is the first index past the only flavor; the others try negative, larger and extreme
	// values.
	for (int32 n : {1, -1, 2, 500, INT32_MIN}) {
		SCOPED_TRACE(n);
		const flavor_info sentinel{};
		const flavor_info* info = &sentinel;
		EXPECT_EQ(fAddOn->GetFlavorAt(n, &info), B_ERROR);
		EXPECT_EQ(info, &sentinel);
	}
}

TEST_F(AddonTest, KeepsNoConfigurationAndStartsNoNode) {
	EXPECT_EQ(fAddOn->GetConfigurationFor(NULL, NULL), B_ERROR);
	EXPECT_FALSE(fAddOn->WantsAutoStart());

	// A marker address that is only compared, never dereferenced.
	BMediaNode* sentinelNode = reinterpret_cast<BMediaNode*>(0x1);
	BMediaNode* node = sentinelNode;
	int32 internalID = 77;
	bool hasMore = true;
	// B_OK here comes with no node: all three out values must keep what the test put in them.
	EXPECT_EQ(fAddOn->AutoStart(0, &node, &internalID, &hasMore), B_OK);
	EXPECT_EQ(node, sentinelNode);
	EXPECT_EQ(internalID, 77);
	EXPECT_TRUE(hasMore);
}

TEST_F(AddonTest, TwoInstantiationsGiveIndependentNodesEachWithItsOwnOutput) {
	BMediaNode* first = MakeNode();
	BMediaNode* second = MakeNode();
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	EXPECT_NE(first, second);
	EXPECT_NE(first->ID(), second->ID());
	EXPECT_NE(first->ControlPort(), second->ControlPort());
	EXPECT_STREQ(first->Name(), "Velmor");

	for (BMediaNode* node : {first, second}) {
		SCOPED_TRACE(node->ID());
		int32 internalID = 99;
		EXPECT_EQ(node->AddOn(&internalID), fAddOn);
		// Matches the internal_id of the flavor at index 0.
		EXPECT_EQ(internalID, 0);

		// Room for four, so that a surplus output would show in the count instead of being cut
		// off.
		media_output outputs[4];
		int32 count = 0;
		ASSERT_EQ(BMediaRoster::Roster()->GetAllOutputsFor(node->Node(),
		                                                   outputs, 4, &count),
		          B_OK);
		ASSERT_EQ(count, 1);
		EXPECT_EQ(outputs[0].source, media_source(node->ControlPort(), 0));
		// Nothing is connected yet, so the output has a source but no destination.
		EXPECT_EQ(outputs[0].destination, media_destination::null);
		EXPECT_STREQ(outputs[0].name, "Velmor Output");
		EXPECT_EQ(outputs[0].node.node, node->ID());
	}

	// Both nodes must be gone before TearDown unloads the library that holds their code.
	EXPECT_EQ(BMediaRoster::Roster()->ReleaseNode(first->Node()), B_OK);
	EXPECT_EQ(BMediaRoster::Roster()->ReleaseNode(second->Node()), B_OK);
}

TEST_F(AddonTest, ThousandCreateRegisterReleaseCyclesLeaveNothingBehind) {
	// Taken after SetUp, so whatever loading the add-on costs is already in the baseline.
	const int32 threads = kit_thread_count();
	const int32 ports = kit_port_count();
	const int32 nodes = kit_node_count();
	const int32 groups = kit_group_count();

	for (int32 i = 0; i < 1000; i++) {
		BMediaNode* node = MakeNode();
		ASSERT_NE(node, nullptr);
		ASSERT_EQ(BMediaRoster::Roster()->ReleaseNode(node->Node()), B_OK);
	}

	// Compared at once, with no wait: a release must have ended the node's thread and given up its
	// port by the time it returns.
	EXPECT_EQ(kit_thread_count(), threads);
	EXPECT_EQ(kit_port_count(), ports);
	EXPECT_EQ(kit_node_count(), nodes);
	EXPECT_EQ(kit_group_count(), groups);
}

// The library's dynamic symbol table, as the loader sees it: every symbol
// the library defines and exports.
std::set<std::string> exported_symbols(const char* path) {
	std::set<std::string> symbols;
	std::string command = std::string("nm -D --defined-only '") + path + "'";
	FILE* pipe = popen(command.c_str(), "r");
	// The empty set returned here makes the caller's comparison fail, so a missing tool cannot
	// pass for a library without exports.
	if (pipe == NULL)
		return symbols;
	char line[512];
	while (fgets(line, sizeof(line), pipe) != NULL) {
		// "<address> <type> <name>"
		char address[64];
		char type[8];
		char name[400];
		// Each width is one less than its array, leaving room for the terminator. Lines without
		// all three fields are skipped.
		if (sscanf(line, "%63s %7s %399s", address, type, name) == 3)
			symbols.insert(name);
	}
	// A nonzero exit status from nm, or from the shell that could not start it, fails the test.
	EXPECT_EQ(pclose(pipe), 0);
	return symbols;
}

TEST(AddonLibrary, ExportsMakeMediaAddonAndNothingElse) {
	const std::set<std::string> symbols = exported_symbols(VELMOR_ADDON_PATH);
	// Set equality fails both when the entry is missing and when any other symbol is exported.
	EXPECT_EQ(symbols, std::set<std::string>{"make_media_addon"});
}

} // namespace
