// The host's own nodes and sound files, without velmor-run: files written
// and read back exactly, temporaries that never outlive a discarded file,
// and a tone source feeding a checksum sink straight through the roster.
// Runs on the test's main thread; the nodes on their control threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ChecksumSink.h"
#include "KitStats.h"
#include "LateAllowance.h"
#include "MediaRoster.h"
#include "SoundFile.h"
#include "TestNodes.h"
#include "TestSupport.h"
#include "TimeSource.h"
#include "ToneSource.h"

namespace fs = std::filesystem;

namespace {

struct round_trip_case {
	const char* name;
	const char* file;
	int subtype;
	uint32 sampleFormat;
	// Low bits the subtype cannot hold, cleared from the pattern.
	uint32 unusedBits;
};

// Test names and failure messages show the case by its name.
void PrintTo(const round_trip_case& test, std::ostream* out) {
	*out << test.name;
}

class SoundFileRoundTrip : public testing::TestWithParam<round_trip_case> {};

TEST_P(SoundFileRoundTrip, ReadsBackExactlyTheSamplesWritten) {
	const round_trip_case& test = GetParam();
	TempDir dir;
	const int channels = 2;
	const int64 frames = 5000;
	size_t size = frames * channels * stream_sample_size(test.sampleFormat);
	std::vector<uint8> written(size);
	uint32 state = 99;
	for (size_t i = 0; i < size; i += 4) {
		state = state * 1664525u + 1013904223u;
		memcpy(&written[i], &state, std::min<size_t>(4, size - i));
	}
	if (test.sampleFormat == media_raw_audio_format::B_AUDIO_FLOAT) {
		float* samples = reinterpret_cast<float*>(written.data());
		for (int64 i = 0; i < frames * channels; i++)
			samples[i] = static_cast<float>(i % 2001 - 1000) / 1000.0f;
	} else if (test.sampleFormat == media_raw_audio_format::B_AUDIO_INT) {
		uint32* samples = reinterpret_cast<uint32*>(written.data());
		for (int64 i = 0; i < frames * channels; i++)
			samples[i] &= ~test.unusedBits;
	}

	std::string error;
	std::string note;
	std::string path = dir / test.file;
	std::unique_ptr<SoundFileWriter> writer = SoundFileWriter::Create(
	    path, test.sampleFormat, channels, 44100, test.subtype, &error, &note);
	ASSERT_NE(writer, nullptr) << error;
	EXPECT_EQ(note, "");
	ASSERT_TRUE(writer->Write(written.data(), frames, &error)) << error;
	EXPECT_FALSE(fs::exists(path));
	ASSERT_TRUE(writer->Commit(&error)) << error;

	std::unique_ptr<SoundFileReader> reader =
	    SoundFileReader::Open(path, &error);
	ASSERT_NE(reader, nullptr) << error;
	EXPECT_EQ(reader->Subtype(), test.subtype);
	EXPECT_EQ(reader->SampleFormat(), test.sampleFormat);
	EXPECT_EQ(reader->Frames(), frames);
	std::vector<uint8> read(size + 64);
	EXPECT_EQ(reader->Read(read.data(), frames + 8, &error), frames);
	read.resize(size);
	EXPECT_TRUE(read == written);
}

INSTANTIATE_TEST_SUITE_P(
    HostNodes, SoundFileRoundTrip,
    testing::Values(round_trip_case{"Pcm16Wav", "a.wav", SF_FORMAT_PCM_16,
                                    media_raw_audio_format::B_AUDIO_SHORT, 0},
                    round_trip_case{"Pcm24Flac", "a.flac", SF_FORMAT_PCM_24,
                                    media_raw_audio_format::B_AUDIO_INT, 0xff},
                    round_trip_case{"Pcm32Aiff", "a.aiff", SF_FORMAT_PCM_32,
                                    media_raw_audio_format::B_AUDIO_INT, 0},
                    round_trip_case{"FloatWav", "a.wav", SF_FORMAT_FLOAT,
                                    media_raw_audio_format::B_AUDIO_FLOAT, 0}),
    [](const testing::TestParamInfo<round_trip_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

TEST(HostNodes, ADiscardedOrAbandonedFileLeavesNothingBehind) {
	TempDir dir;
	std::string error;
	std::string note;
	float frame[2] = {0.25f, -0.25f};
	for (bool discard : {true, false}) {
		std::unique_ptr<SoundFileWriter> writer = SoundFileWriter::Create(
		    dir / "out.wav", media_raw_audio_format::B_AUDIO_FLOAT, 2, 8000, 0,
		    &error, &note);
		ASSERT_NE(writer, nullptr) << error;
		// Nameless while it is written, unless the file system cannot
		// make nameless files.
		EXPECT_EQ(dir.Empty(), writer->TemporaryPath().empty());
		EXPECT_TRUE(writer->Write(frame, 1, &error));
		if (discard)
			writer->Discard();
		writer.reset();
		EXPECT_TRUE(dir.Empty());
	}
}

TEST(HostNodes, FloatSamplesGoingToFlacAreStoredAsWideIntegersWithANote) {
	TempDir dir;
	std::string error;
	std::string note;
	std::unique_ptr<SoundFileWriter> writer = SoundFileWriter::Create(
	    dir / "out.flac", media_raw_audio_format::B_AUDIO_FLOAT, 2, 44100, 0,
	    &error, &note);
	ASSERT_NE(writer, nullptr) << error;
	EXPECT_EQ(writer->Subtype(), SF_FORMAT_PCM_24);
	EXPECT_NE(note.find("out.flac"), std::string::npos) << note;
}

TEST(HostNodes, AWavFileIsWrittenSoThatItCanOutgrowFourGiB) {
	// Written as RF64 that libsndfile turns back into a plain WAV when it
	// stays small: a long stream to .wav is not refused as one to .aiff is.
	TempDir dir;
	std::string error;
	std::string note;
	std::unique_ptr<SoundFileWriter> writer = SoundFileWriter::Create(
	    dir / "a.wav", media_raw_audio_format::B_AUDIO_FLOAT, 2, 44100, 0,
	    &error, &note);
	ASSERT_NE(writer, nullptr) << error;
	EXPECT_EQ(writer->Container(), SF_FORMAT_RF64);
	EXPECT_TRUE(writer->DowngradesToWav());
	EXPECT_EQ(writer->MaxFrames(), -1);
	// Beyond these it becomes RF64: 4 GiB less room for the header, in
	// frames of two floats.
	EXPECT_EQ(writer->HeaderFrames(),
	          static_cast<int64>(kSoundFileHeaderLimit / 8));
	float frames[4] = {0.5f, -0.5f, 0.25f, -0.25f};
	ASSERT_TRUE(writer->Write(frames, 2, &error)) << error;
	ASSERT_TRUE(writer->Commit(&error)) << error;
	// A RIFF WAVE file, its RF64 header turned into a JUNK chunk, as every
	// WAV reader takes it.
	std::ifstream file(dir / "a.wav", std::ios::binary);
	char header[12] = {};
	file.read(header, sizeof(header));
	EXPECT_EQ(std::string(header, 4), "RIFF");
	EXPECT_EQ(std::string(header + 8, 4), "WAVE");
	std::unique_ptr<SoundFileReader> reader =
	    SoundFileReader::Open(dir / "a.wav", &error);
	ASSERT_NE(reader, nullptr) << error;
	float read[4] = {};
	EXPECT_EQ(reader->Read(read, 4, &error), 2);
	EXPECT_EQ(memcmp(read, frames, sizeof(read)), 0);
}

TEST(HostNodes, AFileTypeOfThirtyTwoBitSizesRefusesWhatItCannotCount) {
	// The same limit as 4 GiB, made small: the write that would pass it
	// fails, and the file never takes its name.
	TempDir dir;
	std::string error;
	std::string note;
	std::unique_ptr<SoundFileWriter> writer = SoundFileWriter::Create(
	    dir / "a.aiff", media_raw_audio_format::B_AUDIO_SHORT, 2, 8000, 0,
	    &error, &note, 4000);
	ASSERT_NE(writer, nullptr) << error;
	EXPECT_EQ(writer->MaxFrames(), 1000);
	std::vector<short> samples(2 * 600);
	ASSERT_TRUE(writer->Write(samples.data(), 600, &error)) << error;
	EXPECT_FALSE(writer->Write(samples.data(), 600, &error));
	EXPECT_NE(error.find(".w64"), std::string::npos) << error;
	writer->Discard();
	EXPECT_TRUE(dir.Empty());
}

TEST(HostNodes, AToneSourceFeedsAChecksumSinkEveryBufferUnchanged) {
	BMediaRoster* roster = BMediaRoster::Roster();
	auto sourceTally = std::make_shared<SourceTally>(8820);
	auto sinkTally = std::make_shared<StreamTally>();
	BMediaNode* source = new ToneSource(440, 44100, 2, 512, 8820, sourceTally);
	BMediaNode* sink = new ChecksumSink(1, 3000, true, sinkTally);
	ASSERT_EQ(roster->RegisterNode(source), B_OK);
	ASSERT_EQ(roster->RegisterNode(sink), B_OK);
	media_node sourceNode = source->Node();
	media_node sinkNode = sink->Node();

	media_output output;
	media_input input;
	int32 count = 0;
	ASSERT_EQ(roster->GetFreeOutputsFor(sourceNode, &output, 1, &count), B_OK);
	ASSERT_EQ(roster->GetFreeInputsFor(sinkNode, &input, 1, &count), B_OK);
	media_format format;
	format.type = B_MEDIA_RAW_AUDIO;
	format.u.raw_audio = media_raw_audio_format::wildcard;
	media_output connectedOutput;
	media_input connectedInput;
	ASSERT_EQ(roster->Connect(output.source, input.destination, &format,
	                          &connectedOutput, &connectedInput),
	          B_OK);
	EXPECT_EQ(format.u.raw_audio.format, media_raw_audio_format::B_AUDIO_FLOAT);
	EXPECT_EQ(format.u.raw_audio.buffer_size, 512u * 2 * 4);

	for (const media_node& node : {sinkNode, sourceNode})
		ASSERT_EQ(roster->SetRunModeNode(node, BMediaNode::B_RECORDING), B_OK);
	bigtime_t start = BTimeSource::System()->Now();
	ASSERT_EQ(roster->StartNode(sinkNode, start), B_OK);
	ASSERT_EQ(roster->StartNode(sourceNode, start), B_OK);
	EXPECT_TRUE(wait_until([&] {
		return sourceTally->Finished() &&
		       sinkTally->Buffers() == sourceTally->Buffers();
	}));
	roster->StopNode(sourceNode, 0, true);
	roster->StopNode(sinkNode, 0, true);
	EXPECT_EQ(roster->Disconnect(sourceNode.node, connectedOutput.source,
	                             sinkNode.node, connectedInput.destination),
	          B_OK);
	roster->ReleaseNode(sinkNode);
	roster->ReleaseNode(sourceNode);

	// 8820 frames in buffers of 512: 17 full ones and a short one.
	EXPECT_EQ(sourceTally->Buffers(), 18);
	EXPECT_EQ(sourceTally->Bytes(), 8820 * 2 * 4);
	EXPECT_EQ(sinkTally->Bytes(), sourceTally->Bytes());
	EXPECT_EQ(sinkTally->Checksum(), sourceTally->Checksum());
	EXPECT_FALSE(sourceTally->Failed()) << sourceTally->Failure();
	EXPECT_EQ(kit_held_buffer_count(), 0);
}

TEST(HostNodes, ASourceWaitingForItsBuffersInRealTimeStillReadsItsPort) {
	// The consumer keeps every buffer, so the source runs out of them and
	// waits; late notices sent meanwhile must reach it one by one, long
	// before it would give up waiting.
	BMediaRoster* roster = BMediaRoster::Roster();
	const int64 frames = 44100 * 60;
	auto sourceTally = std::make_shared<SourceTally>(frames);
	BMediaNode* source =
	    new ToneSource(440, 44100, 2, 512, frames, sourceTally);
	TestConsumer* consumer = new TestConsumer("Holder");
	consumer->SetHoldBuffers(true);
	ASSERT_EQ(roster->RegisterNode(source), B_OK);
	ASSERT_EQ(roster->RegisterNode(consumer), B_OK);
	media_node sourceNode = source->Node();
	media_node consumerNode = consumer->Node();
	media_output connectedOutput;
	media_input connectedInput;
	ASSERT_EQ(test_connect(sourceNode, consumerNode, &connectedOutput,
	                       &connectedInput),
	          B_OK);
	for (const media_node& node : {consumerNode, sourceNode}) {
		ASSERT_EQ(
		    roster->SetRunModeNode(node, BMediaNode::B_DECREASE_PRECISION),
		    B_OK);
	}
	bigtime_t start = BTimeSource::System()->Now();
	ASSERT_EQ(roster->StartNode(consumerNode, start), B_OK);
	ASSERT_EQ(roster->StartNode(sourceNode, start), B_OK);

	// Out of buffers: the consumer holds them all and no more come.
	int32 held = -1;
	ASSERT_TRUE(wait_until([&] {
		int32 before = consumer->CountHeld();
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		held = consumer->CountHeld();
		return held > 0 && held == before;
	}));
	for (int64 notice = 1; notice <= 20; notice++) {
		ASSERT_EQ(consumer->SendLateNotice(1000), B_OK);
		ASSERT_TRUE(wait_until(
		    [&] { return sourceTally->LateNotices() == notice; }, 1000000))
		    << "late notice " << notice << " not read while waiting";
	}
	EXPECT_EQ(consumer->CountHeld(), held);
	EXPECT_FALSE(sourceTally->Failed()) << sourceTally->Failure();

	consumer->SetHoldBuffers(false);
	consumer->RecycleHeld();
	roster->StopNode(sourceNode, 0, true);
	roster->StopNode(consumerNode, 0, true);
	EXPECT_EQ(test_disconnect(connectedOutput, connectedInput), B_OK);
	roster->ReleaseNode(consumerNode);
	roster->ReleaseNode(sourceNode);
	EXPECT_EQ(kit_held_buffer_count(), 0);
}

// #pragma mark - The send-ahead's late allowance

TEST(LateAllowance, TakesTheLargestLatenessWithinItsLimit) {
	late_allowance allowance;
	allowance.Raise(300, 10000);
	allowance.Raise(200, 10000);
	EXPECT_EQ(allowance.value, 300);
	allowance.Raise(-5, 10000);
	allowance.Raise(0, 10000);
	EXPECT_EQ(allowance.value, 300);
	allowance.Raise(50000, 10000);
	EXPECT_EQ(allowance.value, 10000);
}

TEST(LateAllowance, HalvesAfterEachQuietWindowDownToNothing) {
	late_allowance allowance;
	allowance.Raise(8000, 1000000);
	const int64 window = late_allowance::kQuietBuffers;
	// A late buffer just before the window ends starts it again.
	for (int64 i = 0; i + 1 < window; i++)
		allowance.BufferSent();
	allowance.Raise(100, 1000000);
	for (int64 i = 0; i + 1 < window; i++)
		allowance.BufferSent();
	EXPECT_EQ(allowance.value, 8000);
	allowance.BufferSent();
	EXPECT_EQ(allowance.value, 4000);
	std::vector<bigtime_t> seen;
	for (int round = 0; round < 12; round++) {
		for (int64 i = 0; i < window; i++)
			allowance.BufferSent();
		seen.push_back(allowance.value);
	}
	const std::vector<bigtime_t> expected = {2000, 1000, 500, 250, 125, 62,
	                                         0,    0,    0,   0,   0,   0};
	EXPECT_EQ(seen, expected);
	// Once nothing is left, a late buffer raises it as at first.
	allowance.Raise(700, 1000000);
	EXPECT_EQ(allowance.value, 700);
}

} // namespace
