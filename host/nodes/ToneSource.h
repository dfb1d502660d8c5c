// The host's built-in source: a sine tone of a given frequency, rate,
// channel count and length, in 32-bit float samples, the same on every
// channel. Its hooks run on its control thread (see HostSource.h).
#pragma once

#include "HostSource.h"

class ToneSource : public HostSource {
public:
	static constexpr float kAmplitude = 0.5f;

	// `frames` frames of a `frequency` Hz sine at `rate` Hz.
	ToneSource(double frequency, float rate, uint32 channels,
	           int32 framesPerBuffer, int64 frames,
	           std::shared_ptr<SourceTally> tally);
	~ToneSource() override;

protected:
	int64 FillFrames(void* data, int64 frames, SourceTally* tally) override;

private:
	double fFrequency;
	double fRate;
	uint32 fChannels;
	int64 fTotalFrames;
	int64 fFramesMade;
};
