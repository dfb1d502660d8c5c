// Time sources: the clocks that give nodes their performance time.
// Now() may be called from any thread.
#pragma once

#include "MediaDefs.h"
#include "MediaKitExport.h"

// A clock in performance time (microseconds). Every time source gets an id
// in the node id space when it is constructed and is known to the roster
// until it is destroyed; a time source must outlive the nodes that use it.
// The kit's system time source (id 1) counts system_time(): its performance
// time equals real time.
class MEDIAKIT_EXPORT BTimeSource {
public:
	virtual ~BTimeSource();

	// The current performance time.
	virtual bigtime_t Now() const;
	// The performance time at real time `realTime`.
	virtual bigtime_t PerformanceTimeFor(bigtime_t realTime) const;
	// The real time at which performance time `performanceTime` comes, less
	// `withLatency`.
	virtual bigtime_t RealTimeFor(bigtime_t performanceTime,
	                              bigtime_t withLatency) const;
	// Whether the clock runs; the kit's time sources always do.
	virtual bool IsRunning() const;

	// The time source's id, which a buffer's header names in its time_source
	// field.
	media_node_id ID() const { return fID; }

	// The real time: system_time().
	static bigtime_t RealTime();

	// The kit's system time source.
	static BTimeSource* System();
	// The time source with id `id`, or NULL.
	static BTimeSource* ForID(media_node_id id);

protected:
	BTimeSource();

private:
	struct system_tag {};
	explicit BTimeSource(system_tag);

	BTimeSource(const BTimeSource&) = delete;
	BTimeSource& operator=(const BTimeSource&) = delete;

	media_node_id fID;
};
