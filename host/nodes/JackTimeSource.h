// The JACK server's frame clock as a time source: performance time that runs
// at the speed of the sound device (or of the dummy driver's timer), so that
// a graph playing to or recording from JACK keeps pace with it however far
// that clock drifts from the system's. The system time at which a
// performance time comes is JACK's own estimate (its DLL), so a node's
// control thread wakes when the device gets there. Any thread.
#pragma once

#include "JackClient.h"
#include "TimeSource.h"

class JackTimeSource : public BTimeSource {
public:
	// `client` must outlive the time source, and the time source every node
	// that uses it.
	explicit JackTimeSource(const JackClient& client);
	~JackTimeSource() override;

	bigtime_t Now() const override;
	bigtime_t PerformanceTimeFor(bigtime_t realTime) const override;
	bigtime_t RealTimeFor(bigtime_t performanceTime,
	                      bigtime_t withLatency) const override;

private:
	const JackClient& fClient;
};
