// The JACK frame clock as a time source; see JackTimeSource.h. Any thread.
#include "JackTimeSource.h"

#include "OS.h"

// Converts between real and performance time by way of a fractional or whole frame position on the
// client's clock, keeping no state but the client reference.
JackTimeSource::JackTimeSource(const JackClient& client) : fClient(client) {}

JackTimeSource::~JackTimeSource() {}

bigtime_t JackTimeSource::Now() const {
	return PerformanceTimeFor(system_time());
}

bigtime_t JackTimeSource::PerformanceTimeFor(bigtime_t realTime) const {
	return fClient.PerformanceTimeForFrame(fClient.FrameForRealTime(realTime));
}

bigtime_t JackTimeSource::RealTimeFor(bigtime_t performanceTime,
                                      bigtime_t withLatency) const {
	// Latency comes off before the conversion, in performance time: 500000 with latency 20000
	// gives the real time of the frame at 480000.
	return fClient.RealTimeForFrame(
	    fClient.FrameForPerformanceTime(performanceTime - withLatency));
}
