// The scheduling meter of a control thread; see SchedulingMeter.h. Control
// thread, but for the atomic reads.
#include "nodes/SchedulingMeter.h"

#include <algorithm>
#include <cstring>

kit_scheduling_meter::kit_scheduling_meter() {
	memset(fCurrent, 0, sizeof(fCurrent));
	memset(fPrevious, 0, sizeof(fPrevious));
}

// Eight bins of one µs, then four to an octave: a bin is at most a quarter
// wider than its lowest sample, up to the ceiling (2^24 µs would be the
// last octave).
int kit_scheduling_meter::BinFor(bigtime_t latency) {
	if (latency < 8)
		return int(std::max<bigtime_t>(latency, 0));
	const int octave = 63 - __builtin_clzll(uint64_t(latency));
	const int bin =
	    8 + (octave - 3) * 4 + int((uint64_t(latency) >> (octave - 2)) & 3);
	return std::min(bin, kBins - 1);
}

bigtime_t kit_scheduling_meter::BinTop(int bin) {
	if (bin < 8)
		return bin;
	const int octave = (bin - 8) / 4 + 3;
	const int quarter = (bin - 8) % 4;
	return (bigtime_t(5 + quarter) << (octave - 2)) - 1;
}

void kit_scheduling_meter::Record(bigtime_t latency, bigtime_t now) {
	if (latency < 0)
		return;
	latency = std::min(latency, kCeiling);
	if (latency > fLargest.load(std::memory_order_relaxed))
		fLargest.store(latency, std::memory_order_relaxed);
	if (fCurrentCount == 0 && fPreviousCount == 0)
		fWindowStart = now;
	fCurrent[BinFor(latency)]++;
	fCurrentCount++;
	fSinceEstimate++;
	const bool full = fCurrentCount >= kWindowSamples ||
	                  now - fWindowStart >= kWindowTime;
	// The estimate follows every sample at first, then every few (a
	// sample above it at once: the machine got slower).
	const bool above = latency > fEstimate.load(std::memory_order_relaxed);
	if (full || above || fSinceEstimate >= 32 ||
	    fCurrentCount + fPreviousCount <= kTrustedSamples)
		Publish();
	if (full) {
		memcpy(fPrevious, fCurrent, sizeof(fCurrent));
		memset(fCurrent, 0, sizeof(fCurrent));
		fPreviousCount = fCurrentCount;
		fCurrentCount = 0;
		fWindowStart = now;
	}
}

void kit_scheduling_meter::Publish() {
	fSinceEstimate = 0;
	const uint32_t total = fCurrentCount + fPreviousCount;
	// The samples allowed above the estimate: none until there are a
	// thousand.
	uint32_t above = total / kOutlierShare;
	bigtime_t estimate = kFloor;
	for (int bin = kBins - 1; bin >= 0; bin--) {
		const uint32_t here = fCurrent[bin] + fPrevious[bin];
		if (here > above) {
			estimate = BinTop(bin);
			break;
		}
		above -= here;
	}
	if (total < kTrustedSamples)
		estimate = std::max(estimate, kInitial);
	fEstimate.store(std::clamp(estimate, kFloor, kCeiling),
	                std::memory_order_relaxed);
}
