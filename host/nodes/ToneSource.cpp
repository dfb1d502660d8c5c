// The tone source; see ToneSource.h. FillFrames runs on the node's control
// thread.
#include "ToneSource.h"

#include <algorithm>
#include <cmath>
#include <numbers>

ToneSource::ToneSource(double frequency, float rate, uint32 channels,
                       int32 framesPerBuffer, int64 frames,
                       std::shared_ptr<SourceTally> tally)
    : BMediaNode("Tone Source"),
      HostSource(host_audio_format(rate, channels,
                                   media_raw_audio_format::B_AUDIO_FLOAT,
                                   framesPerBuffer),
                 std::move(tally)),
      fFrequency(frequency), fRate(rate), fChannels(channels),
      fTotalFrames(frames), fFramesMade(0) {}

ToneSource::~ToneSource() {
	// No hook may run while this object is taken apart.
	Quit();
}

int64 ToneSource::FillFrames(void* data, int64 frames, SourceTally*) {
	frames = std::min(frames, fTotalFrames - fFramesMade);
	float* samples = static_cast<float*>(data);
	for (int64 i = 0; i < frames; i++) {
		// The phase from the frame's own index, so that no error builds up.
		double cycles =
		    fFrequency * static_cast<double>(fFramesMade + i) / fRate;
		cycles -= std::floor(cycles);
		float value =
		    kAmplitude *
		    static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles));
		for (uint32 channel = 0; channel < fChannels; channel++)
			*samples++ = value;
	}
	fFramesMade += std::max<int64>(frames, 0);
	return std::max<int64>(frames, 0);
}
