// Rate conversion at the JACK endpoints, with libsoxr at its very high
// quality on interleaved 32-bit floats: chosen against libsamplerate by
// bench/resample (44.1 to 48 kHz and back at over 110 dB of signal to
// noise for a seventh of the processor time of libsamplerate's medium
// sinc). A converter is used by one thread at a time.
#pragma once

#include <soxr.h>

#include <memory>

#include "SupportDefs.h"

using resampler_ptr = std::unique_ptr<soxr, void (*)(soxr*)>;

// A converter from `from` to `to` Hz of `channels` channels; NULL when
// libsoxr refuses.
resampler_ptr make_resampler(double from, double to, unsigned channels);
// How far behind the input the output may fall, in output frames, when the
// converter is given `blockFrames` at a time: it works in blocks of its own
// and hands out a block's frames once it is full. Found by converting
// silence the same way.
int64 resampler_lag(double from, double to, int64 blockFrames);
