// The progress line and the words for formats; see Report.h. Main thread.
#include "Report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unistd.h>

#include "OS.h"

namespace {

// A run shorter than this gets no progress line.
constexpr bigtime_t kProgressAfter = 1000000;
// Limits the rewriting to four times a second, however often Update is called.
constexpr bigtime_t kProgressInterval = 250000;

const char* sample_format_words(uint32 format) {
	switch (format) {
	case 0:
		return "any samples";
	case media_raw_audio_format::B_AUDIO_UCHAR:
		return "8-bit unsigned";
	case media_raw_audio_format::B_AUDIO_CHAR:
		return "8-bit";
	case media_raw_audio_format::B_AUDIO_SHORT:
		return "16-bit";
	case media_raw_audio_format::B_AUDIO_INT:
		return "32-bit";
	case media_raw_audio_format::B_AUDIO_FLOAT:
		return "float";
	default:
		return "unknown samples";
	}
}

} // namespace

// Zero in a field is the wildcard. The raw audio part of the union is read only after the type
// check, as other types do not fill it.
std::string format_description(const media_format& format) {
	if (format.type != B_MEDIA_RAW_AUDIO) {
		return format.type == B_MEDIA_UNKNOWN_TYPE
		           ? std::string("any type")
		           : "media type " + std::to_string(format.type);
	}
	const media_raw_audio_format& audio = format.u.raw_audio;
	std::string text = "raw audio, ";
	char number[32];
	if (audio.frame_rate == 0) {
		text += "any rate";
	} else {
		snprintf(number, sizeof(number), "%g Hz", audio.frame_rate);
		text += number;
	}
	text += ", ";
	text += audio.channel_count == 0
	            ? std::string("any channels")
	            : std::to_string(audio.channel_count) + " channels";
	text += ", ";
	text += sample_format_words(audio.format);
	// An open buffer size is left out rather than called "any".
	if (audio.buffer_size != 0)
		text += ", " + std::to_string(audio.buffer_size) + "-byte buffers";
	return text;
}

std::string late_buffer_advice(int64 dropped, bigtime_t lateTotal,
                               bigtime_t largestSinkLatency,
                               int32 framesPerBuffer) {
	// A sink latency that covers how late the buffers came, rounded up to a
	// millisecond, gives the node room to deliver them.
	bigtime_t average = dropped > 0 ? lateTotal / dropped : 0;
	// With no sink latency and 4 buffers late by 14000 µs in all, the average is 3500; adding a
	// margin of 2000 gives 5500, and adding 999 before the whole division rounds it up to 6000. A
	// negative average counts as 0, so it cannot pull the suggestion below the present latency.
	bigtime_t suggested =
	    (largestSinkLatency + std::max<bigtime_t>(average, 0) + 2000 + 999) /
	    1000 * 1000;
	// No more than --sink-latency takes.
	suggested = std::min<bigtime_t>(suggested, 10000000);
	char text[320];
	snprintf(text, sizeof(text),
	         "late: %" PRId64 " buffers came too late for the node (%.1f ms "
	         "late on average); to keep them, give the sinks more latency "
	         "(--sink-latency %" PRId64 " or more, now at most %" PRId64
	         ") or use larger buffers (--frames-per-buffer, now %d)",
	         dropped, average / 1000.0, suggested, largestSinkLatency,
	         static_cast<int>(framesPerBuffer));
	return text;
}

// Both conditions are settled once, here, and the time before the first line counts from
// construction, so make the object when the run starts.
ProgressLine::ProgressLine(bool enabled)
    : fEnabled(enabled && isatty(STDERR_FILENO)), fShown(false),
      fStarted(system_time()), fLastShown(0) {}

ProgressLine::~ProgressLine() {
	Clear();
}

// May be called as often as the caller likes; calls that come too early or too close together
// return without printing.
void ProgressLine::Update(double streamed, double total) {
	bigtime_t now = system_time();
	if (!fEnabled || now - fStarted < kProgressAfter ||
	    now - fLastShown < kProgressInterval)
		return;
	fLastShown = now;
	// A total of 0 takes the other branch too, which avoids dividing by it. The escape sequence at
	// the end of each text erases what a longer previous line left behind.
	if (total > 0) {
		fprintf(stderr, "\rvelmor-run: streamed %.1f s of %.1f s (%d%%)\x1b[K",
		        streamed, total, static_cast<int>(100 * streamed / total));
	} else {
		fprintf(stderr, "\rvelmor-run: streamed %.1f s\x1b[K", streamed);
	}
	// The text has no newline, so it is flushed explicitly to appear at once.
	fflush(stderr);
	fShown = true;
}

// Prints nothing unless a line is showing, so repeated calls are harmless and no escape sequences
// reach a stream that is not a terminal.
void ProgressLine::Clear() {
	if (!fShown)
		return;
	fprintf(stderr, "\r\x1b[K");
	fflush(stderr);
	fShown = false;
}
