// What velmor-run tells its user: the progress line on standard error while
// a long run streams, and the words for formats in the summary and in
// --describe. Main thread.
#pragma once

#include <string>

#include "MediaDefs.h"

// "raw audio, 44100 Hz, 2 channels, float", with "any" for wildcards.
std::string format_description(const media_format& format);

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
