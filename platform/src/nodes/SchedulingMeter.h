// How late a control thread runs: the looper feeds it, as they happen, the
// time from a message written to its port to the thread reading it, and from
// a timed wait's deadline to the thread running again. It keeps two windows
// of such samples (the one filling and the last one full) in histograms of
// quarter-octave bins and publishes a high percentile of both, which the
// looper reports as its SchedulingLatency().
//
// Record and the estimate's upkeep run on the looper's control thread
// only; Estimate may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "SupportDefs.h"

class kit_scheduling_meter {
public:
	// What the meter reports before it has seen enough samples.
	static constexpr bigtime_t kInitial = 250;
	// Its estimate is never less, nor more: a single sample is clamped to
	// the ceiling, so that a peer that stamps its messages wrongly, or a
	// thread stopped in a debugger, cannot make a latency of minutes.
	static constexpr bigtime_t kFloor = 5;
	static constexpr bigtime_t kCeiling = 20000;
	// A window closes after this many samples or this long, whichever
	// comes first.
	static constexpr uint32_t kWindowSamples = 1024;
	static constexpr bigtime_t kWindowTime = 2000000;
	// Samples before the meter trusts itself over kInitial.
	static constexpr uint32_t kTrustedSamples = 16;
	// Of the samples of both windows, all but this share lie at or below
	// the estimate (one in a thousand).
	static constexpr uint32_t kOutlierShare = 1000;

	kit_scheduling_meter();

	// Control thread: one sample, `latency` µs, taken at `now`. A negative
	// one (a stamp from the future) is ignored.
	void Record(bigtime_t latency, bigtime_t now);

	// Any thread.
	bigtime_t Estimate() const {
		return fEstimate.load(std::memory_order_relaxed);
	}
	// The largest sample since the meter was made, µs.
	bigtime_t Largest() const {
		return fLargest.load(std::memory_order_relaxed);
	}

	// The bin of a sample, and the largest sample a bin holds.
	static int BinFor(bigtime_t latency);
	static bigtime_t BinTop(int bin);
	static constexpr int kBins = 8 + 4 * 24;

private:
	void Publish();

	uint32_t fCurrent[kBins];
	uint32_t fPrevious[kBins];
	uint32_t fCurrentCount = 0;
	uint32_t fPreviousCount = 0;
	uint32_t fSinceEstimate = 0;
	bigtime_t fWindowStart = 0;
	std::atomic<bigtime_t> fEstimate{kInitial};
	std::atomic<bigtime_t> fLargest{0};
};
