// A queue of timed events, kept in order of event time; events of equal time
// keep the order in which they were added. The looper's control thread owns
// its queues; a mutex inside makes each call safe from other threads too.
// A queue holds at most kMaxEvents events, so that a peer whose messages
// become events cannot grow it without limit; adding and taking an event
// costs time logarithmic in the number queued.
#pragma once

#include <atomic>
#include <mutex>

#include "MediaDefs.h"
#include "MediaKitExport.h"

// An event due at a performance time, as a BTimedEventQueue holds it.
struct MEDIAKIT_EXPORT media_timed_event {
	// An event of type B_NO_EVENT at time 0, every field zero.
	media_timed_event();
	// An event of type `inType` due at `inTime`.
	media_timed_event(bigtime_t inTime, int32 inType);
	// The same with a pointer and the way to clean it up when the event is
	// flushed (a cleanup_flag).
	media_timed_event(bigtime_t inTime, int32 inType, void* inPointer,
	                  uint32 inCleanup);
	// The same with every field: `dataSize` bytes of `inUserData` (at most 64)
	// go to user_data.
	media_timed_event(bigtime_t inTime, int32 inType, void* inPointer,
	                  uint32 inCleanup, int32 inData, int64 inBigdata,
	                  const char* inUserData, size_t dataSize = 0);

	// The performance time the event is due at.
	bigtime_t event_time;
	// An event_type, or B_USER_EVENT and above for a node's own.
	int32 type;
	// The event's object: for B_HANDLE_BUFFER, the BBuffer.
	void* pointer;
	// What flushing the event does to `pointer` (a cleanup_flag).
	uint32 cleanup;
	// A value of the event's own.
	int32 data;
	// A value of the event's own.
	int64 bigdata;
	// Bytes of the event's own.
	char user_data[64];
	// Kept for later use.
	uint32 _reserved_[8];
};

// A queue of media_timed_events in order of their time, as each
// BMediaEventLooper keeps for its control thread.
class MEDIAKIT_EXPORT BTimedEventQueue {
public:
	// The kinds of event the kit knows; a node's own start at B_USER_EVENT.
	enum event_type {
		B_NO_EVENT = -1,
		B_ANY_EVENT = 0,
		B_START,
		B_STOP,
		B_SEEK,
		B_WARP,
		B_TIMER,
		B_HANDLE_BUFFER,
		B_DATA_STATUS,
		B_HARDWARE,
		B_PARAMETER,
		B_USER_EVENT = 0x4000,
	};

	// What flushing an event does with its `pointer`.
	enum cleanup_flag {
		B_NO_CLEANUP = 0,
		// `pointer` is a BBuffer* to recycle when the event is flushed.
		B_RECYCLE_BUFFER,
		B_EXPIRE_TIMER,
		// The cleanup hook is called when the event is flushed.
		B_USER_CLEANUP = 0x4000,
	};

	// Which events a time matches: those before it, at it, after it, or all.
	enum time_direction {
		B_ALWAYS = -1,
		B_BEFORE_TIME = 0,
		B_AT_TIME,
		B_AFTER_TIME,
	};

	// What a DoForEach hook asks of the walk.
	enum queue_action {
		B_DONE = -1,
		B_NO_ACTION = 0,
		B_REMOVE_EVENT,
		B_RESORT_QUEUE,
	};

	// A hook of DoForEach, called with each matching event and the walk's
	// context.
	typedef queue_action (*for_each_hook)(media_timed_event* event,
	                                      void* context);
	// The hook that cleans up a flushed event of type B_USER_CLEANUP and above.
	typedef void (*cleanup_hook)(const media_timed_event* event, void* context);

	// The most events a queue holds.
	static constexpr int32 kMaxEvents = 8192;

	// An empty queue.
	BTimedEventQueue();
	// Recycles the buffers of the B_RECYCLE_BUFFER events still queued; the
	// cleanup hook is not called, since its owner may be gone.
	~BTimedEventQueue();

	// Adds a copy of the event. Returns B_OK; B_BAD_VALUE for an event of
	// type B_NO_EVENT or B_ANY_EVENT; B_NO_MEMORY when the queue already
	// holds kMaxEvents events (counted in kit_refused_event_count) or memory
	// ran out. A refused event is not cleaned up: a buffer it points to is
	// still the caller's.
	status_t AddEvent(const media_timed_event& event);
	// Removes the first event equal in every field to `event`, without
	// cleanup. Returns B_OK or B_ERROR when there is none.
	status_t RemoveEvent(const media_timed_event* event);
	// Takes the first event into `outEvent` (when not NULL), without cleanup.
	// Returns B_OK or B_ERROR when the queue is empty.
	status_t RemoveFirstEvent(media_timed_event* outEvent = NULL);

	// Whether any event is queued.
	bool HasEvents() const;
	// The number of events queued.
	int32 EventCount() const;
	// The first event (the earliest), valid until the queue next changes;
	// NULL when the queue is empty.
	const media_timed_event* FirstEvent() const;
	bigtime_t FirstEventTime() const; // B_INFINITE_TIMEOUT when empty
	// The last event (the latest), valid until the queue next changes; NULL
	// when the queue is empty.
	const media_timed_event* LastEvent() const;
	bigtime_t LastEventTime() const; // B_INFINITE_TIMEOUT when empty

	// The first event that matches time, direction and type, or NULL.
	const media_timed_event* FindFirstMatch(bigtime_t eventTime,
	                                        time_direction direction,
	                                        bool inclusive = true,
	                                        int32 eventType = B_ANY_EVENT);

	// Calls `hook` for each matching event in order. The hook's answer may
	// remove the event, stop the walk, or ask for a re-sort after it changed
	// an event's time.
	status_t DoForEach(for_each_hook hook, void* context,
	                   bigtime_t eventTime = 0,
	                   time_direction direction = B_ALWAYS,
	                   bool inclusive = true, int32 eventType = B_ANY_EVENT);

	// Removes every matching event, cleaning each up: B_RECYCLE_BUFFER events
	// have their buffer recycled, B_USER_CLEANUP (and higher) events go to the
	// cleanup hook. B_ALWAYS matches every time; B_BEFORE_TIME matches times
	// before `eventTime` (and at it when inclusive); B_AFTER_TIME likewise
	// after; B_AT_TIME matches exactly `eventTime`. An `eventType` of
	// B_ANY_EVENT matches every type. Returns B_OK.
	status_t FlushEvents(bigtime_t eventTime, time_direction direction,
	                     bool inclusive = true, int32 eventType = B_ANY_EVENT);

	// Sets the hook that FlushEvents calls, with `context`, for each flushed
	// event whose cleanup is B_USER_CLEANUP or above.
	void SetCleanupHook(cleanup_hook hook, void* context);

private:
	BTimedEventQueue(const BTimedEventQueue&) = delete;
	BTimedEventQueue& operator=(const BTimedEventQueue&) = delete;

	bool Matches(const media_timed_event& event, bigtime_t eventTime,
	             time_direction direction, bool inclusive,
	             int32 eventType) const;
	void CleanUp(const media_timed_event& event);

	mutable std::recursive_mutex fLock;
	// The events in order, in memory of their own; guarded by fLock.
	struct timed_event_store* fStore;
	// The number of events queued, stored under fLock whenever a change
	// lets it go; read without it.
	std::atomic<int32> fCount{0};
	cleanup_hook fCleanupHook;
	void* fCleanupContext;
};
