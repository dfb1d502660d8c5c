// A time source whose performance time the caller sets: tests use it to put
// a node at an exact moment. Not part of the kit's own classes.
#pragma once

#include <atomic>

#include "MediaKitExport.h"
#include "TimeSource.h"

// A BTimeSource whose performance time stands still until the caller sets or
// advances it.
class MEDIAKIT_EXPORT ManualTimeSource : public BTimeSource {
public:
	// A time source at performance time `now`, with an id of its own.
	explicit ManualTimeSource(bigtime_t now = 0);
	~ManualTimeSource() override;

	bigtime_t Now() const override;
	// Maps by the offset between the set time and the real time at which it
	// was set, so that a looper waiting on this clock wakes near the moment.
	bigtime_t PerformanceTimeFor(bigtime_t realTime) const override;
	bigtime_t RealTimeFor(bigtime_t performanceTime,
	                      bigtime_t withLatency) const override;

	// Sets the performance time to `now`. Any thread, as Advance.
	void SetNow(bigtime_t now);
	// Moves the performance time on by `by` µs.
	void Advance(bigtime_t by);

private:
	std::atomic<bigtime_t> fNow;
	std::atomic<bigtime_t> fSetAt;
};
