// How the host's nodes stream: the running checksum the sinks and sources
// keep, the bell by which their tallies wake the host, the buffer groups the
// sinks hand their producers, and the offline source that keeps its next
// buffer ready, streamed through a Velmor node.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BufferGroup.h"
#include "ChecksumSink.h"
#include "KitStats.h"
#include "MediaRoster.h"
#include "SimpleProducer.h"
#include "StreamTally.h"
#include "TestNodes.h"
#include "TestSupport.h"
#include "ToneSource.h"
#include "Velmor.h"

namespace {

// A case's name as a test name: its words joined by underscores.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& test) {
	std::string name = test.param.name;
	for (char& c : name) {
		if (c == ' ')
			c = '_';
	}
	return name;
}

// #pragma mark - checksum

std::vector<uint8> pattern(size_t size) {
	std::vector<uint8> bytes(size);
	for (size_t i = 0; i < size; i++)
		bytes[i] = static_cast<uint8>(i * 131 + 7);
	return bytes;
}

uint64 checksum_in_pieces(const std::vector<uint8>& bytes,
                          const std::vector<size_t>& pieces) {
	StreamChecksum checksum;
	size_t at = 0;
	for (size_t piece : pieces) {
		checksum.Add(bytes.data() + at, piece);
		at += piece;
	}
	checksum.Add(bytes.data() + at, bytes.size() - at);
	return checksum.Value();
}

TEST(StreamChecksum, TheSameBytesGiveTheSameValueHoweverTheyWereSplit) {
	const std::vector<uint8> bytes = pattern(10000);
	const uint64 whole = checksum_in_pieces(bytes, {});
	const std::vector<std::vector<size_t>> splits = {
	    {1}, {4096, 4096}, {0, 0, 5000}, {3, 61, 1000, 7}, {9999},
	};
	for (const std::vector<size_t>& split : splits) {
		SCOPED_TRACE(::testing::Message()
		             << split.size() << " pieces, first " << split[0]);
		EXPECT_EQ(checksum_in_pieces(bytes, split), whole);
	}
}

TEST(StreamChecksum, AChangedSwappedOrMissingByteChangesTheValue) {
	const std::vector<uint8> bytes = pattern(4096);
	const uint64 original = checksum_in_pieces(bytes, {});

	std::vector<uint8> changed = bytes;
	changed[4000] ^= 1;
	std::vector<uint8> swapped = bytes;
	std::swap(swapped[10], swapped[11]);
	std::vector<uint8> shorter(bytes.begin(), bytes.end() - 1);
	for (const std::vector<uint8>* other : {&changed, &swapped, &shorter})
		EXPECT_NE(checksum_in_pieces(*other, {}), original);
	EXPECT_NE(StreamChecksum().Value(), original);
}

TEST(StreamChecksum, ATallyPublishesTheChecksumOfWhatItWasGiven) {
	const std::vector<uint8> bytes = pattern(3000);
	StreamTally tally;
	tally.Add(bytes.data(), 1000);
	tally.Add(bytes.data() + 1000, 2000);
	EXPECT_EQ(tally.Checksum(), checksum_in_pieces(bytes, {}));
	EXPECT_EQ(tally.Bytes(), 3000);
	EXPECT_EQ(tally.Buffers(), 2);
}

TEST(StreamTally, ItsBellRingsAtTheCountSetAtTheFirstFailureAndAtTheEnd) {
	// The host sleeps while a stream runs, and a tally wakes it when the
	// end may have come: exactly once at the count set, not for a count
	// that was already passed, once for the first failure, and when a
	// source finishes.
	const std::vector<uint8> bytes = pattern(16);
	int rings = 0;
	StreamTally tally;
	tally.SetBell([&rings] { rings++; });
	tally.Add(bytes.data(), bytes.size());
	tally.RingAt(3);
	tally.Add(bytes.data(), bytes.size());
	EXPECT_EQ(rings, 0);
	tally.Add(bytes.data(), bytes.size());
	EXPECT_EQ(rings, 1);
	tally.Add(bytes.data(), bytes.size());
	tally.RingAt(2);
	tally.Add(bytes.data(), bytes.size());
	EXPECT_EQ(rings, 1);
	tally.Fail("first");
	tally.Fail("second");
	EXPECT_EQ(rings, 2);
	EXPECT_EQ(tally.Failure(), "first");

	int sourceRings = 0;
	SourceTally source(-1);
	source.SetBell([&sourceRings] { sourceRings++; });
	source.Add(bytes.data(), bytes.size());
	EXPECT_EQ(sourceRings, 0);
	source.SetFinished();
	EXPECT_EQ(sourceRings, 1);
}

// #pragma mark - groups handed over by the sinks

// A producer that only records the group its consumer hands it.
class GroupRecorder : public SimpleProducer {
public:
	explicit GroupRecorder(const media_format& format)
	    : BMediaNode("group recorder"),
	      SimpleProducer("group recorder", format) {}
	~GroupRecorder() override {
		Quit();
		delete fGroup;
	}

	// After the connection: the buffers and their size, 0 without a group.
	int32 Count() {
		std::lock_guard<std::mutex> lock(fLock);
		int32 count = 0;
		if (fGroup != NULL)
			fGroup->CountBuffers(&count);
		return count;
	}
	size_t Size() {
		std::lock_guard<std::mutex> lock(fLock);
		BBuffer* buffer = NULL;
		if (fGroup == NULL || fGroup->GetBufferList(1, &buffer) != B_OK ||
		    buffer == NULL)
			return 0;
		return buffer->Size();
	}

	status_t SetBufferGroup(const media_source& forSource,
	                        BBufferGroup* group) override {
		std::lock_guard<std::mutex> lock(fLock);
		if (forSource != fOutput.source)
			return B_MEDIA_BAD_SOURCE;
		if (group != fGroup)
			delete fGroup;
		fGroup = group;
		return B_OK;
	}
	void LateNoticeReceived(const media_source&, bigtime_t,
	                        bigtime_t) override {}
	void AdditionalBufferRequested(const media_source&, media_buffer_id,
	                               bigtime_t, const media_seek_tag*) override {}
	void HandleEvent(const media_timed_event*, bigtime_t, bool) override {}

private:
	BBufferGroup* fGroup = NULL;
};

struct handed_group_case {
	const char* name;
	bool play_out;
	bigtime_t latency;
	int32 frames_per_buffer;
	int32 least;
	int32 most;
};

void PrintTo(const handed_group_case& test, std::ostream* out) {
	*out << test.name;
}

class HandedGroup : public testing::TestWithParam<handed_group_case> {};

TEST_P(HandedGroup, ASinkHandsItsProducerBuffersForWhatItHolds) {
	const handed_group_case& test = GetParam();
	// Stereo float at 44.1 kHz: 8 bytes a frame.
	const media_format format =
	    host_audio_format(44100, 2, media_raw_audio_format::B_AUDIO_FLOAT,
	                      test.frames_per_buffer);
	GroupRecorder* producer = new GroupRecorder(format);
	auto tally = std::make_shared<StreamTally>();
	ChecksumSink* sink =
	    new ChecksumSink(1, test.latency, test.play_out, tally);
	ASSERT_EQ(test_register(producer), B_OK);
	ASSERT_EQ(test_register(sink), B_OK);

	media_output output;
	media_input input;
	ASSERT_EQ(test_connect(producer->Node(), sink->Node(), &output, &input),
	          B_OK);
	if (test.most > 0) {
		EXPECT_EQ(producer->Size(), size_t(test.frames_per_buffer) * 8);
	}
	EXPECT_GE(producer->Count(), test.least);
	EXPECT_LE(producer->Count(), test.most);

	EXPECT_EQ(test_disconnect(output, input), B_OK);
	EXPECT_EQ(test_release(sink), B_OK);
	EXPECT_EQ(test_release(producer), B_OK);
	EXPECT_EQ(kit_held_buffer_count(), 0);
}

// A sink that only checks hands over a few buffers, within 1 MiB. A sink
// that plays out hands over none, whatever its latency: its buffers arrive
// as early as the slowest consumer beside it needs, which it cannot know,
// so it keeps to the producer's buffers, sized from that consumer.
INSTANTIATE_TEST_SUITE_P(
    Sinks, HandedGroup,
    testing::Values(handed_group_case{"checking only", false, 0, 512, 2, 64},
                    handed_group_case{"large buffers", false, 0, 65536, 2, 2},
                    handed_group_case{"playing out", true, 0, 512, 0, 0},
                    handed_group_case{"playing out with latency", true, 200000,
                                      512, 0, 0},
                    handed_group_case{"playing out tiny buffers", true, 0, 64,
                                      0, 0}),
    case_name<handed_group_case>);

// #pragma mark - offline streaming

struct offline_case {
	const char* name;
	int64 frames;
	int32 buffers;
};

void PrintTo(const offline_case& test, std::ostream* out) {
	*out << test.name;
}

class OfflineTone : public testing::TestWithParam<offline_case> {};

// tone -> Velmor -> three checksum sinks, B_OFFLINE: the source keeps up to
// 32 buffers (of 4 KiB) in flight and the next one ready, which must
// neither lose, add nor keep a buffer at either end of the stream, whether
// the stream is shorter than that window, as long or longer.
TEST_P(OfflineTone, EverySinkGetsTheWholeStreamAndNoBufferStaysHeld) {
	const offline_case& test = GetParam();
	const int32 kSinks = 3;
	auto sourceTally = std::make_shared<SourceTally>(test.frames);
	ToneSource* source =
	    new ToneSource(440, 44100, 2, 512, test.frames, sourceTally);
	Velmor* node = new Velmor(NULL);
	ASSERT_EQ(test_register(source), B_OK);
	ASSERT_EQ(test_register(node), B_OK);
	media_output sourceOutput;
	media_input nodeInput;
	ASSERT_EQ(
	    test_connect(source->Node(), node->Node(), &sourceOutput, &nodeInput),
	    B_OK);

	std::vector<std::shared_ptr<StreamTally>> tallies;
	std::vector<ChecksumSink*> sinks;
	std::vector<std::pair<media_output, media_input>> links;
	for (int32 i = 0; i < kSinks; i++) {
		tallies.push_back(std::make_shared<StreamTally>());
		sinks.push_back(new ChecksumSink(i + 1, 0, false, tallies.back()));
		ASSERT_EQ(test_register(sinks.back()), B_OK);
		media_output output;
		media_input input;
		ASSERT_EQ(
		    test_connect(node->Node(), sinks.back()->Node(), &output, &input),
		    B_OK);
		links.emplace_back(output, input);
	}

	BMediaRoster* roster = BMediaRoster::Roster();
	std::vector<media_node> nodes = {source->Node(), node->Node()};
	for (ChecksumSink* sink : sinks)
		nodes.push_back(sink->Node());
	for (const media_node& each : nodes)
		ASSERT_EQ(roster->SetRunModeNode(each, BMediaNode::B_OFFLINE), B_OK);
	for (ChecksumSink* sink : sinks)
		ASSERT_EQ(roster->StartNode(sink->Node(), 0), B_OK);
	ASSERT_EQ(roster->StartNode(node->Node(), 0), B_OK);
	ASSERT_EQ(roster->StartNode(source->Node(), 0), B_OK);

	EXPECT_TRUE(wait_until([&] {
		if (!sourceTally->Finished())
			return false;
		for (const auto& tally : tallies) {
			if (tally->Buffers() != sourceTally->Buffers())
				return false;
		}
		return true;
	}));
	for (const media_node& each : nodes)
		roster->StopNode(each, 0, true);

	EXPECT_EQ(sourceTally->Buffers(), test.buffers);
	EXPECT_EQ(sourceTally->Bytes(), test.frames * 8);
	EXPECT_FALSE(sourceTally->Failed()) << sourceTally->Failure();
	for (const auto& tally : tallies) {
		EXPECT_EQ(tally->Buffers(), sourceTally->Buffers());
		EXPECT_EQ(tally->Bytes(), sourceTally->Bytes());
		EXPECT_EQ(tally->Checksum(), sourceTally->Checksum());
	}

	for (const auto& link : links)
		EXPECT_EQ(test_disconnect(link.first, link.second), B_OK);
	EXPECT_EQ(test_disconnect(sourceOutput, nodeInput), B_OK);
	for (ChecksumSink* sink : sinks)
		EXPECT_EQ(test_release(sink), B_OK);
	EXPECT_EQ(test_release(node), B_OK);
	EXPECT_EQ(test_release(source), B_OK);
	EXPECT_EQ(kit_held_buffer_count(), 0);
	EXPECT_EQ(kit_group_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, OfflineTone,
    testing::Values(offline_case{"one short buffer", 100, 1},
                    offline_case{"one full buffer", 512, 1},
                    offline_case{"two full buffers", 1024, 2},
                    offline_case{"as many as are kept in flight", 512 * 32,
                                 32},
                    offline_case{"one more than are kept in flight",
                                 512 * 33, 33},
                    offline_case{"full buffers only", 512 * 40, 40},
                    offline_case{"a short buffer last", 512 * 40 + 1, 41}),
    case_name<offline_case>);

} // namespace
