// What velmor-run tells its user: the progress line on standard error while
// a long run streams, and the words for formats in the summary and in
// --describe. Main thread.
#pragma once

#include <string>

#include "MediaDefs.h"

// "raw audio, 44100 Hz, 2 channels, float", with "any" for wildcards.
std::string format_description(const media_format& format);

// The summary's line when the node dropped `dropped` buffers as late, by
// `lateTotal` µs in all: what to change so that they arrive in time, given
// the largest sink latency and the frames a buffer of this run.
std::string late_buffer_advice(int64 dropped, bigtime_t lateTotal,
                               bigtime_t largestSinkLatency,
                               int32 framesPerBuffer);

// The progress line: shown only on a terminal, only once the run has gone
// on for a while, and rewritten in place.
class ProgressLine {
public:
	explicit ProgressLine(bool enabled);
	// Clears the line if one was shown.
	~ProgressLine();

	// `streamed` and `total` in seconds of the stream; `total` < 0 when
	// unknown.
	void Update(double streamed, double total);
	void Clear();

private:
	bool fEnabled;
	bool fShown;
	bigtime_t fStarted;
	bigtime_t fLastShown;
};
