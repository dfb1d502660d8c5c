// Time sources: the system time source, a manual one, and finding either by
// its id. Runs on the test's main thread.

#include <gtest/gtest.h>

#include "../platform/src/KitPrivate.h"
#include "ManualTimeSource.h"
#include "OS.h"
#include "TimeSource.h"

namespace {

TEST(TimeSource, TheSystemTimeSourceCountsRealTime) {
	BTimeSource* system = BTimeSource::System();
	ASSERT_NE(system, nullptr);
	EXPECT_EQ(system->ID(), 1);
	EXPECT_EQ(BTimeSource::ForID(1), system);
	EXPECT_TRUE(system->IsRunning());

	bigtime_t before = system_time();
	bigtime_t now = system->Now();
	EXPECT_LE(before, now);
	EXPECT_LE(now, system_time());
	EXPECT_EQ(system->PerformanceTimeFor(123456), 123456);
	EXPECT_EQ(system->RealTimeFor(123456, 1000), 122456);
}

TEST(TimeSource, AManualTimeSourceTellsTheTimeItWasSet) {
	ManualTimeSource manual(5000);
	EXPECT_EQ(manual.Now(), 5000);
	manual.SetNow(1000000);
	EXPECT_EQ(manual.Now(), 1000000);
	manual.Advance(250);
	EXPECT_EQ(manual.Now(), 1000250);

	// Performance and real time map to each other both ways.
	bigtime_t real = system_time();
	bigtime_t performance = manual.PerformanceTimeFor(real);
	EXPECT_EQ(manual.RealTimeFor(performance, 0), real);
	EXPECT_EQ(manual.RealTimeFor(performance, 300), real - 300);
	EXPECT_EQ(manual.PerformanceTimeFor(real + 1000), performance + 1000);
}

TEST(TimeSource, ATimeSourceIsFoundByItsIdUntilItIsDestroyed) {
	media_node_id id;
	{
		ManualTimeSource first;
		ManualTimeSource second;
		EXPECT_GE(first.ID(), 2);
		EXPECT_NE(first.ID(), second.ID());
		EXPECT_EQ(BTimeSource::ForID(first.ID()), &first);
		EXPECT_EQ(BTimeSource::ForID(second.ID()), &second);
		id = first.ID();
	}
	EXPECT_EQ(BTimeSource::ForID(id), nullptr);
	EXPECT_EQ(BTimeSource::ForID(0), nullptr);
	// Node ids keep counting up; none is handed out twice.
	EXPECT_GT(kit_allocate_node_id(), id);
}

} // namespace
