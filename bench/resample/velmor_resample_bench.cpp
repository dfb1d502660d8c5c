// velmor-resample-bench: the two packaged resamplers velmor-run could use at
// its JACK endpoints, side by side at their usual quality settings. For
// each: 30 s of a stereo test signal (a 997 Hz sine and a sweep-free
// multitone up to 15 kHz, at -6 dBFS) at 44.1 kHz is converted to 48 kHz
// and back, in blocks of 1024 frames as a sink and a source would, and
// compared with the input (signal-to-noise ratio, after the resamplers'
// delay is taken off); and the processor time a second of audio costs one
// way. Main thread only.
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kChannels = 2;
constexpr double kSeconds = 30;
constexpr size_t kBlock = 1024;

std::vector<float> test_signal(double rate) {
	const size_t frames = size_t(kSeconds * rate);
	std::vector<float> out(frames * kChannels);
	const double tones[] = {997, 3011, 7993, 15013};
	for (size_t f = 0; f < frames; f++) {
		const double t = double(f) / rate;
		double left = 0.5 * std::sin(2 * M_PI * 997 * t);
		double right = 0;
		for (double hz : tones)
			right += 0.125 * std::sin(2 * M_PI * hz * t + hz);
		out[f * kChannels] = float(left);
		out[f * kChannels + 1] = float(right);
	}
	return out;
}

// A converter of interleaved blocks: takes `in` frames, appends what it
// makes to `out`; with `in` empty it flushes.
using converter = std::function<void(const float* in, size_t frames,
                                      std::vector<float>* out)>;

converter make_soxr(double from, double to, unsigned long quality) {
	soxr_quality_spec_t recipe = soxr_quality_spec(quality, 0);
	soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
	soxr_error_t error = nullptr;
	soxr_t soxr = soxr_create(from, to, kChannels, &error, &io, &recipe, nullptr);
	auto shared = std::shared_ptr<std::remove_pointer_t<soxr_t>>(soxr, soxr_delete);
	return [shared, from, to](const float* in, size_t frames,
	                          std::vector<float>* out) {
		size_t room = size_t(double(frames) * to / from) + 64;
		std::vector<float> block(room * kChannels);
		size_t done = 0, made = 0;
		soxr_process(shared.get(), in, in != nullptr ? frames : 0, &done,
		             block.data(), room, &made);
		out->insert(out->end(), block.begin(),
		            block.begin() + long(made * kChannels));
		if (in == nullptr) {
			// Whatever is left in the filter.
			do {
				soxr_process(shared.get(), nullptr, 0, nullptr, block.data(),
				             room, &made);
				out->insert(out->end(), block.begin(),
				            block.begin() + long(made * kChannels));
			} while (made > 0);
		}
	};
}

converter make_src(double from, double to, int type) {
	int error = 0;
	SRC_STATE* state = src_new(type, kChannels, &error);
	auto shared = std::shared_ptr<SRC_STATE>(state, src_delete);
	return [shared, from, to](const float* in, size_t frames,
	                          std::vector<float>* out) {
		SRC_DATA data = {};
		std::vector<float> block((size_t(double(frames) * to / from) + 64 +
		                          (in == nullptr ? 8192 : 0)) *
		                         kChannels);
		data.data_in = in;
		data.input_frames = long(frames);
		data.data_out = block.data();
		data.output_frames = long(block.size() / kChannels);
		data.src_ratio = to / from;
		data.end_of_input = in == nullptr;
		src_process(shared.get(), &data);
		out->insert(out->end(), block.begin(),
		            block.begin() + data.output_frames_gen * kChannels);
	};
}

std::vector<float> run(converter convert, const std::vector<float>& in,
                       double* seconds) {
	std::vector<float> out;
	out.reserve(in.size() * 2);
	const auto began = std::chrono::steady_clock::now();
	const size_t frames = in.size() / kChannels;
	for (size_t at = 0; at < frames; at += kBlock)
		convert(in.data() + at * kChannels, std::min(kBlock, frames - at),
		        &out);
	convert(nullptr, 0, &out);
	*seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
	                                         began)
	               .count();
	return out;
}

// The SNR of `got` against `want` over the middle of the signal, at the
// shift (in frames) that matches them best.
double snr(const std::vector<float>& want, const std::vector<float>& got) {
	const long frames = long(want.size() / kChannels);
	double best = -1e9;
	for (long shift = -200; shift <= 200; shift++) {
		double signal = 0, noise = 0;
		for (long f = frames / 10; f < frames * 9 / 10; f++) {
			const long g = f + shift;
			if (g < 0 || g >= long(got.size() / kChannels))
				continue;
			for (int c = 0; c < kChannels; c++) {
				const double w = want[size_t(f * kChannels + c)];
				const double e = got[size_t(g * kChannels + c)] - w;
				signal += w * w;
				noise += e * e;
			}
		}
		if (noise > 0)
			best = std::max(best, 10 * std::log10(signal / noise));
	}
	return best;
}

} // namespace

int main() {
	const std::vector<float> input = test_signal(44100);
	struct candidate {
		const char* name;
		std::function<converter(double, double)> make;
	};
	const candidate candidates[] = {
	    {"libsoxr HQ", [](double a, double b) { return make_soxr(a, b, SOXR_HQ); }},
	    {"libsoxr VHQ", [](double a, double b) { return make_soxr(a, b, SOXR_VHQ); }},
	    {"libsamplerate sinc medium",
	     [](double a, double b) { return make_src(a, b, SRC_SINC_MEDIUM_QUALITY); }},
	    {"libsamplerate sinc best",
	     [](double a, double b) { return make_src(a, b, SRC_SINC_BEST_QUALITY); }},
	};
	printf("%-28s %16s %22s\n", "resampler", "SNR 44.1>48>44.1",
	       "CPU per s of audio 44.1>48");
	for (const candidate& each : candidates) {
		double up = 0, down = 0;
		std::vector<float> at48 = run(each.make(44100, 48000), input, &up);
		std::vector<float> back = run(each.make(48000, 44100), at48, &down);
		printf("%-28s %13.1f dB %19.1f us\n", each.name, snr(input, back),
		       up / kSeconds * 1e6);
	}
	return 0;
}
