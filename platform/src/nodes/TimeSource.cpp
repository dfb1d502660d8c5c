// Time sources: the base clock, the kit's system time source, the registry
// by which a time source is found from its id, and the node id counter that
// time sources share with nodes. Any thread.

#include "TimeSource.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "KitPrivate.h"
#include "ManualTimeSource.h"
#include "OS.h"

namespace {

constexpr media_node_id kSystemTimeSourceID = 1;

std::atomic<media_node_id> sNextNodeID{kSystemTimeSourceID + 1};

struct time_source_registry {
	std::mutex lock;
	std::unordered_map<media_node_id, BTimeSource*> sources;
};

// Never destroyed: time sources may still be looked up while the process
// exits.
time_source_registry& registry() {
	static time_source_registry* sRegistry = new time_source_registry;
	return *sRegistry;
}

} // namespace

media_node_id kit_allocate_node_id() {
	return sNextNodeID.fetch_add(1, std::memory_order_relaxed);
}

BTimeSource::BTimeSource() : fID(kit_allocate_node_id()) {
	time_source_registry& sources = registry();
	std::lock_guard<std::mutex> guard(sources.lock);
	sources.sources[fID] = this;
}

BTimeSource::BTimeSource(system_tag) : fID(kSystemTimeSourceID) {}

BTimeSource::~BTimeSource() {
	if (fID == kSystemTimeSourceID)
		return;
	time_source_registry& sources = registry();
	std::lock_guard<std::mutex> guard(sources.lock);
	sources.sources.erase(fID);
}

bigtime_t BTimeSource::Now() const {
	return PerformanceTimeFor(system_time());
}

bigtime_t BTimeSource::PerformanceTimeFor(bigtime_t realTime) const {
	return realTime;
}

bigtime_t BTimeSource::RealTimeFor(bigtime_t performanceTime,
                                   bigtime_t withLatency) const {
	return kit_subtract_saturated(performanceTime, withLatency);
}

bool BTimeSource::IsRunning() const {
	return true;
}

bigtime_t BTimeSource::RealTime() {
	return system_time();
}

BTimeSource* BTimeSource::System() {
	// Never destroyed: nodes may ask for the time while the process exits.
	static BTimeSource* sSystem = new BTimeSource(system_tag());
	return sSystem;
}

BTimeSource* BTimeSource::ForID(media_node_id id) {
	if (id == kSystemTimeSourceID)
		return System();
	time_source_registry& sources = registry();
	std::lock_guard<std::mutex> guard(sources.lock);
	auto found = sources.sources.find(id);
	return found == sources.sources.end() ? nullptr : found->second;
}

ManualTimeSource::ManualTimeSource(bigtime_t now)
    : fNow(now), fSetAt(system_time()) {}

ManualTimeSource::~ManualTimeSource() {}

bigtime_t ManualTimeSource::Now() const {
	return fNow.load();
}

bigtime_t ManualTimeSource::PerformanceTimeFor(bigtime_t realTime) const {
	return kit_add_saturated(fNow.load(),
	                         kit_subtract_saturated(realTime, fSetAt.load()));
}

bigtime_t ManualTimeSource::RealTimeFor(bigtime_t performanceTime,
                                        bigtime_t withLatency) const {
	return kit_add_saturated(
	    fSetAt.load(),
	    kit_subtract_saturated(
	        kit_subtract_saturated(performanceTime, withLatency), fNow.load()));
}

void ManualTimeSource::SetNow(bigtime_t now) {
	fSetAt.store(system_time());
	fNow.store(now);
}

void ManualTimeSource::Advance(bigtime_t by) {
	fSetAt.store(system_time());
	fNow.fetch_add(by);
}
