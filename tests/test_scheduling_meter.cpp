// The scheduling meter behind a looper's SchedulingLatency(): it reports a
// high percentile of its samples over a window, starts at 250 µs, follows
// a machine that gets slower at once, forgets a slow spell two windows
// later, and keeps every sample within its ceiling. A looper that carries
// buffers measures how long they wait for it. Main thread, but for the
// looper test's nodes.
#include <gtest/gtest.h>

#include <vector>

#include "nodes/SchedulingMeter.h"

namespace {

TEST(SchedulingMeter, BinsHoldTheirSamplesAndGrowByAQuarter) {
	for (bigtime_t sample : {0, 1, 7, 8, 9, 15, 16, 100, 639, 640, 5000,
	                         20000}) {
		SCOPED_TRACE(sample);
		const int bin = kit_scheduling_meter::BinFor(sample);
		EXPECT_GE(kit_scheduling_meter::BinTop(bin), sample);
		if (bin > 0) {
			EXPECT_LT(kit_scheduling_meter::BinTop(bin - 1), sample);
		}
		EXPECT_LE(kit_scheduling_meter::BinTop(bin), sample + sample / 4 + 1);
	}
}

TEST(SchedulingMeter, ReportsAllButOneInAThousandOfItsSamples) {
	struct meter_case {
		const char* name;
		std::vector<bigtime_t> samples;
		bigtime_t atLeast;
		bigtime_t atMost;
	};
	std::vector<bigtime_t> steady(1500, 40);
	std::vector<bigtime_t> oneSpike = steady;
	oneSpike[1200] = 5000;
	std::vector<bigtime_t> manySpikes = steady;
	for (size_t i = 0; i < manySpikes.size(); i += 100)
		manySpikes[i] = 900;
	const meter_case cases[] = {
	    {"before it has seen a few, the default", {10, 10, 10}, 250, 250},
	    {"steady wake-ups", steady, 40, 50},
	    {"one spike in fifteen hundred is an outlier", oneSpike, 40, 50},
	    {"one in a hundred is not", manySpikes, 900, 1125},
	    {"a sample past the ceiling counts as the ceiling",
	     std::vector<bigtime_t>(20, 90000000), 20000, 20000},
	};
	for (const meter_case& test : cases) {
		SCOPED_TRACE(test.name);
		kit_scheduling_meter meter;
		bigtime_t now = 0;
		for (bigtime_t sample : test.samples)
			meter.Record(sample, now += 1000);
		EXPECT_GE(meter.Estimate(), test.atLeast);
		EXPECT_LE(meter.Estimate(), test.atMost);
	}
}

TEST(SchedulingMeter, FollowsASlowerMachineAtOnceAndForgetsItTwoWindowsOn) {
	kit_scheduling_meter meter;
	bigtime_t now = 0;
	for (int i = 0; i < 100; i++)
		meter.Record(30, now += 1000);
	EXPECT_LE(meter.Estimate(), 40);
	// The machine gets slower: the next sample shows at once.
	meter.Record(3000, now += 1000);
	EXPECT_GE(meter.Estimate(), 3000);
	// A stamp from the future says nothing.
	meter.Record(-500, now += 1000);
	EXPECT_GE(meter.Estimate(), 3000);
	// Quick again: once the window of the slow one has passed, and the one
	// after it, the estimate comes down.
	for (uint32_t i = 0; i < 2 * kit_scheduling_meter::kWindowSamples; i++)
		meter.Record(30, now += 100);
	EXPECT_LE(meter.Estimate(), 40);
	EXPECT_EQ(meter.Largest(), 3000);
}

TEST(SchedulingMeter, AWindowAlsoEndsWithTime) {
	kit_scheduling_meter meter;
	bigtime_t now = 0;
	for (int i = 0; i < 20; i++)
		meter.Record(2000, now += 1000);
	EXPECT_GE(meter.Estimate(), 2000);
	// Few samples, far apart (a buffer a second): two windows of time on,
	// the slow ones are gone.
	for (int i = 0; i < 40; i++)
		meter.Record(20, now += kit_scheduling_meter::kWindowTime / 10);
	EXPECT_LE(meter.Estimate(), 25);
}

} // namespace
