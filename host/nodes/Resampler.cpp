// Rate conversion at the JACK endpoints; see Resampler.h. Any one thread a
// converter.
#include "Resampler.h"

#include <algorithm>
#include <cmath>
#include <vector>

// Makes soxr converters and finds, by running a throwaway mono one on silence, how many output
// frames such a converter can hold back.
resampler_ptr make_resampler(double from, double to, unsigned channels) {
	soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
	soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
	soxr_error_t error = NULL;
	soxr* made = soxr_create(from, to, channels, &error, &io, &quality, NULL);
	if (error != NULL) {
		soxr_delete(made);
		made = NULL;
	}
	return resampler_ptr(made, soxr_delete);
}

int64 resampler_lag(double from, double to, int64 blockFrames) {
	resampler_ptr probe = make_resampler(from, to, 1);
	if (probe == NULL)
		return 0;
	const size_t frames = static_cast<size_t>(std::max<int64>(blockFrames, 1));
	std::vector<float> in(frames, 0.0f);
	// Room for one block's output plus a burst of frames held back earlier; a full buffer would
	// otherwise count as lag.
	std::vector<float> out(static_cast<size_t>(frames * to / from) + 16384);
	double lag = 0;
	int64 used = 0, made = 0;
	for (int i = 0; i < 32; i++) {
		size_t took = 0, gave = 0;
		soxr_process(probe.get(), in.data(), frames, &took, out.data(),
		             out.size(), &gave);
		used += static_cast<int64>(took);
		made += static_cast<int64>(gave);
		// Frames due less frames made: 1024 in, from 44100 to 48000 Hz, makes about 1114.6 due;
		// with none out yet, and no larger lag later, 1116 is returned.
		lag = std::max(lag, used * to / from - made);
	}
	return static_cast<int64>(std::ceil(lag)) + 1;
}
