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
	// The phase of the buffer's first frame from that frame's own index, so
	// that no error builds up from buffer to buffer; within the buffer each
	// frame's sine and cosine follow from the last one's by one rotation,
	// which costs a few multiplications instead of a sin() a frame. In
	// double precision the rotation drifts by less than 1e-11 over the
	// longest buffer, far below what a float sample holds.
	double cycles = fFrequency * static_cast<double>(fFramesMade) / fRate;
	cycles -= std::floor(cycles);
	const double phase = 2.0 * std::numbers::pi * cycles;
	const double step = 2.0 * std::numbers::pi * fFrequency / fRate;
	const double stepSin = std::sin(step);
	const double stepCos = std::cos(step);
	double sine = std::sin(phase);
	double cosine = std::cos(phase);
	for (int64 i = 0; i < frames; i++) {
		float value = kAmplitude * static_cast<float>(sine);
		for (uint32 channel = 0; channel < fChannels; channel++)
			*samples++ = value;
		const double nextSine = sine * stepCos + cosine * stepSin;
		cosine = cosine * stepCos - sine * stepSin;
		sine = nextSine;
	}
	fFramesMade += std::max<int64>(frames, 0);
	return std::max<int64>(frames, 0);
}
