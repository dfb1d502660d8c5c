// The kit's value types: null and default values, comparisons, and which
// formats count as compatible. Runs on the test's main thread.

#include <gtest/gtest.h>

#include <cstring>

#include "MediaDefs.h"

namespace {

// Checks the value types by building small variants and comparing them. This helper starts from
// the raw audio wildcard and sets five fields, so a test can vary one and keep the rest equal.
// Passing 0 for rate, channels, format or size leaves that field a wildcard when compatibility is
// judged, whereas plain equality treats it as an ordinary value. Byte order is fixed to the host's
// and so never causes a difference between two results.
media_format audio(float rate, uint32 channels, uint32 format,
                   size_t bufferSize) {
	media_format result;
	result.type = B_MEDIA_RAW_AUDIO;
	result.u.raw_audio = media_raw_audio_format::wildcard;
	result.u.raw_audio.frame_rate = rate;
	result.u.raw_audio.channel_count = channels;
	result.u.raw_audio.format = format;
	result.u.raw_audio.byte_order = B_MEDIA_HOST_ENDIAN;
	result.u.raw_audio.buffer_size = bufferSize;
	return result;
}

TEST(MediaDefs, DefaultValuesAreNullAndEmpty) {
	EXPECT_EQ(media_source(), media_source::null);
	EXPECT_EQ(media_destination(), media_destination::null);
	// An id of 0 does not make a source null while its port is set.
	EXPECT_NE(media_source(3, 0), media_source::null);
	EXPECT_NE(media_destination(3, 1), media_destination(3, 2));
	EXPECT_EQ(media_destination(3, 1), media_destination(3, 1));
	EXPECT_EQ(media_node(), media_node::null);

	media_output output;
	EXPECT_EQ(output.source, media_source::null);
	EXPECT_EQ(output.destination, media_destination::null);
	EXPECT_EQ(output.node, media_node::null);
	EXPECT_EQ(output.format.type, B_MEDIA_UNKNOWN_TYPE);
	EXPECT_STREQ(output.name, "");
	media_input input;
	EXPECT_EQ(input.destination, media_destination::null);
	EXPECT_STREQ(input.name, "");
}

TEST(MediaDefs, FormatsAreEqualOnlyWhenEveryFieldIs) {
	media_format empty;
	EXPECT_EQ(empty.type, B_MEDIA_UNKNOWN_TYPE);
	EXPECT_EQ(empty.u.raw_audio.frame_rate, 0.0f);
	EXPECT_EQ(empty.u.raw_audio.buffer_size, 0u);
	EXPECT_TRUE(empty == media_format());

	media_format stereo = audio(48000, 2, 0x24, 4096);
	media_format copy = stereo;
	EXPECT_TRUE(copy == stereo);
	copy.u.raw_audio.buffer_size = 2048;
	EXPECT_FALSE(copy == stereo);
	copy = stereo;
	// This field lies outside the union, so equality must cover the whole format and not just its
	// audio part.
	copy.require_flags = 1;
	EXPECT_FALSE(copy == stereo);
}

TEST(MediaDefs, FormatsAreCompatibleWhenEachFieldMatchesOrIsAWildcard) {
	const media_format full = audio(48000, 2, 0x24, 4096);
	media_format video;
	video.type = B_MEDIA_RAW_VIDEO;

	struct compatibility_case {
		const char* name;
		media_format a;
		media_format b;
		bool compatible;
	};
	// Each "other" audio row changes a single field, so a failure points to the field that was not
	// compared. The last row shows that an unknown type is not a wildcard, although zero fields
	// are.
	const compatibility_case cases[] = {
	    {"the same format", full, full, true},
	    {"all wildcards", full, audio(0, 0, 0, 0), true},
	    {"wildcard rate", full, audio(0, 2, 0x24, 4096), true},
	    {"wildcard buffer size", audio(48000, 2, 0x24, 0), full, true},
	    {"other rate", full, audio(44100, 2, 0x24, 4096), false},
	    {"other channel count", full, audio(48000, 1, 0x24, 4096), false},
	    {"other sample format", full, audio(48000, 2, 0x2, 4096), false},
	    {"other buffer size", full, audio(48000, 2, 0x24, 1024), false},
	    {"other type", full, video, false},
	    {"unknown against audio", media_format(), full, false},
	};
	for (const compatibility_case& c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(format_is_compatible(c.a, c.b), c.compatible);
		// The swapped call requires a symmetric answer, so a wildcard must be honoured on either
		// side.
		EXPECT_EQ(format_is_compatible(c.b, c.a), c.compatible);
	}
}

} // namespace
